/*
 * Creates the temporary folder and registers a cleanup step that removes it by resetting _dir.
 */
#include "bench/support/ScratchDir.h"

namespace Bench
{

ScratchDir::ScratchDir()
    : _dir(std::make_unique<TestSupport::TempDir>()), _path(_dir->Path()), _remove([this] { _dir.reset(); })
{
}

} // namespace Bench

// JUCE's GUI classes need the library initialised on the thread that runs
// the tests; one initialiser serves the whole test program.
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{

class JuceGuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { _juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    void TearDown() override { _juce.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> _juce;
};

// GoogleTest takes ownership of the environment.
::testing::Environment* const juceEnvironment = ::testing::AddGlobalTestEnvironment(new JuceGuiEnvironment);

} // namespace

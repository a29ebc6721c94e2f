/*
 * Builds a list of text lines that together form seven PEM certificate blocks and hands it out by
 * const reference. BuildCaBundle pushes every line through TOLMERA_DECIPHER in a fixed order: each
 * block opens with a BEGIN marker, continues with its encoded body and closes with an END marker.
 * GetCaBundleLines keeps the result in a function-local static. The list is therefore built on the
 * first call only, and every later call returns that same vector without building it again.
 */
#include "updatemanager/src/transfer/CaBundle.h"
#include "updatemanager/src/transfer/Cipher.h"

namespace Poco::Tolmera
{

namespace
{

// Trusted roots, in this order: ISRG Root X1, ISRG Root X2, DigiCert Global Root G2, DigiCert Global Root G3, Amazon Root CA 1, USERTrust RSA Certification Authority, Go Daddy Root Certificate Authority - G2.
std::vector<std::string> BuildCaBundle()
{
    // Lines are kept in push order, and that order carries the structure. A body line moved out of
    // its BEGIN/END pair, or a marker dropped, breaks that block and can also break the one after
    // it.
    std::vector<std::string> lines;
    // 159 is exactly the number of lines pushed below: seven blocks of 31, 14, 22, 15, 20, 34 and
    // 23 lines, markers included. The vector therefore never reallocates while it is filled. If a
    // block is added or removed, this count should change with it; a wrong value costs only a
    // reallocation or some spare capacity, never a wrong result.
    lines.reserve(159);
    // First block, 31 lines in all. Each line passes through TOLMERA_DECIPHER separately, so the
    // vector holds one entry per line, not one entry per certificate.
    lines.push_back(TOLMERA_DECIPHER("-----BEGIN CERTIFICATE-----"));
    lines.push_back(TOLMERA_DECIPHER("MIIFazCCA1OgAwIBAgIRAIIQz7DSQONZRGPgu2OCiwAwDQYJKoZIhvcNAQELBQAw"));
    lines.push_back(TOLMERA_DECIPHER("TzELMAkGA1UEBhMCVVMxKTAnBgNVBAoTIEludGVybmV0IFNlY3VyaXR5IFJlc2Vh"));
    lines.push_back(TOLMERA_DECIPHER("cmNoIEdyb3VwMRUwEwYDVQQDEwxJU1JHIFJvb3QgWDEwHhcNMTUwNjA0MTEwNDM4"));
    lines.push_back(TOLMERA_DECIPHER("WhcNMzUwNjA0MTEwNDM4WjBPMQswCQYDVQQGEwJVUzEpMCcGA1UEChMgSW50ZXJu"));
    lines.push_back(TOLMERA_DECIPHER("ZXQgU2VjdXJpdHkgUmVzZWFyY2ggR3JvdXAxFTATBgNVBAMTDElTUkcgUm9vdCBY"));
    lines.push_back(TOLMERA_DECIPHER("MTCCAiIwDQYJKoZIhvcNAQEBBQADggIPADCCAgoCggIBAK3oJHP0FDfzm54rVygc"));
    lines.push_back(TOLMERA_DECIPHER("h77ct984kIxuPOZXoHj3dcKi/vVqbvYATyjb3miGbESTtrFj/RQSa78f0uoxmyF+"));
    lines.push_back(TOLMERA_DECIPHER("0TM8ukj13Xnfs7j/EvEhmkvBioZxaUpmZmyPfjxwv60pIgbz5MDmgK7iS4+3mX6U"));
    lines.push_back(TOLMERA_DECIPHER("A5/TR5d8mUgjU+g4rk8Kb4Mu0UlXjIB0ttov0DiNewNwIRt18jA8+o+u3dpjq+sW"));
    lines.push_back(TOLMERA_DECIPHER("T8KOEUt+zwvo/7V3LvSye0rgTBIlDHCNAymg4VMk7BPZ7hm/ELNKjD+Jo2FR3qyH"));
    lines.push_back(TOLMERA_DECIPHER("B5T0Y3HsLuJvW5iB4YlcNHlsdu87kGJ55tukmi8mxdAQ4Q7e2RCOFvu396j3x+UC"));
    lines.push_back(TOLMERA_DECIPHER("B5iPNgiV5+I3lg02dZ77DnKxHZu8A/lJBdiB3QW0KtZB6awBdpUKD9jf1b0SHzUv"));
    lines.push_back(TOLMERA_DECIPHER("KBds0pjBqAlkd25HN7rOrFleaJ1/ctaJxQZBKT5ZPt0m9STJEadao0xAH0ahmbWn"));
    lines.push_back(TOLMERA_DECIPHER("OlFuhjuefXKnEgV4We0+UXgVCwOPjdAvBbI+e0ocS3MFEvzG6uBQE3xDk3SzynTn"));
    lines.push_back(TOLMERA_DECIPHER("jh8BCNAw1FtxNrQHusEwMFxIt4I7mKZ9YIqioymCzLq9gwQbooMDQaHWBfEbwrbw"));
    lines.push_back(TOLMERA_DECIPHER("qHyGO0aoSCqI3Haadr8faqU9GY/rOPNk3sgrDQoo//fb4hVC1CLQJ13hef4Y53CI"));
    lines.push_back(TOLMERA_DECIPHER("rU7m2Ys6xt0nUW7/vGT1M0NPAgMBAAGjQjBAMA4GA1UdDwEB/wQEAwIBBjAPBgNV"));
    lines.push_back(TOLMERA_DECIPHER("HRMBAf8EBTADAQH/MB0GA1UdDgQWBBR5tFnme7bl5AFzgAiIyBpY9umbbjANBgkq"));
    lines.push_back(TOLMERA_DECIPHER("hkiG9w0BAQsFAAOCAgEAVR9YqbyyqFDQDLHYGmkgJykIrGF1XIpu+ILlaS/V9lZL"));
    lines.push_back(TOLMERA_DECIPHER("ubhzEFnTIZd+50xx+7LSYK05qAvqFyFWhfFQDlnrzuBZ6brJFe+GnY+EgPbk6ZGQ"));
    lines.push_back(TOLMERA_DECIPHER("3BebYhtF8GaV0nxvwuo77x/Py9auJ/GpsMiu/X1+mvoiBOv/2X/qkSsisRcOj/KK"));
    lines.push_back(TOLMERA_DECIPHER("NFtY2PwByVS5uCbMiogziUwthDyC3+6WVwW6LLv3xLfHTjuCvjHIInNzktHCgKQ5"));
    lines.push_back(TOLMERA_DECIPHER("ORAzI4JMPJ+GslWYHb4phowim57iaztXOoJwTdwJx4nLCgdNbOhdjsnvzqvHu7Ur"));
    lines.push_back(TOLMERA_DECIPHER("TkXWStAmzOVyyghqpZXjFaH3pO3JLF+l+/+sKAIuvtd7u+Nxe5AW0wdeRlN8NwdC"));
    lines.push_back(TOLMERA_DECIPHER("jNPElpzVmbUq4JUagEiuTDkHzsxHpFKVK7q4+63SM1N95R1NbdWhscdCb+ZAJzVc"));
    lines.push_back(TOLMERA_DECIPHER("oyi3B43njTOQ5yOf+1CceWxG1bQVs5ZufpsMljq4Ui0/1lvh+wjChP4kqKOJ2qxq"));
    lines.push_back(TOLMERA_DECIPHER("4RgqsahDYVvTH9w7jXbyLeiNdd8XM2w9U/t7y0Ff/9yi0GE44Za4rF2LN9d11TPA"));
    lines.push_back(TOLMERA_DECIPHER("mRGunUHBcnWEvgJBQl9nJEiU0Zsnvgc/ubhPgXRR4Xq37Z0j4r7g1SgEEzwxA57d"));
    lines.push_back(TOLMERA_DECIPHER("emyPxgcYxn/eR44/KJ4EBs+lVDR3veyJm+kXQ99b21/+jh5Xos1AnX5iItreGCc="));
    // Every block ends with its own END line before the next BEGIN. The blocks never share a
    // marker line, so each one can be removed on its own.
    lines.push_back(TOLMERA_DECIPHER("-----END CERTIFICATE-----"));
    // Second block, 14 lines. As in every block, the body lines run at full width and the last one
    // is shorter.
    lines.push_back(TOLMERA_DECIPHER("-----BEGIN CERTIFICATE-----"));
    lines.push_back(TOLMERA_DECIPHER("MIICGzCCAaGgAwIBAgIQQdKd0XLq7qeAwSxs6S+HUjAKBggqhkjOPQQDAzBPMQsw"));
    lines.push_back(TOLMERA_DECIPHER("CQYDVQQGEwJVUzEpMCcGA1UEChMgSW50ZXJuZXQgU2VjdXJpdHkgUmVzZWFyY2gg"));
    lines.push_back(TOLMERA_DECIPHER("R3JvdXAxFTATBgNVBAMTDElTUkcgUm9vdCBYMjAeFw0yMDA5MDQwMDAwMDBaFw00"));
    lines.push_back(TOLMERA_DECIPHER("MDA5MTcxNjAwMDBaME8xCzAJBgNVBAYTAlVTMSkwJwYDVQQKEyBJbnRlcm5ldCBT"));
    lines.push_back(TOLMERA_DECIPHER("ZWN1cml0eSBSZXNlYXJjaCBHcm91cDEVMBMGA1UEAxMMSVNSRyBSb290IFgyMHYw"));
    lines.push_back(TOLMERA_DECIPHER("EAYHKoZIzj0CAQYFK4EEACIDYgAEzZvVn4CDCuwJSvMWSj5cz3es3mcFDR0HttwW"));
    lines.push_back(TOLMERA_DECIPHER("+1qLFNvicWDEukWVEYmO6gbf9yoWHKS5xcUy4APgHoIYOIvXRdgKam7mAHf7AlF9"));
    lines.push_back(TOLMERA_DECIPHER("ItgKbppbd9/w+kHsOdx1ymgHDB/qo0IwQDAOBgNVHQ8BAf8EBAMCAQYwDwYDVR0T"));
    lines.push_back(TOLMERA_DECIPHER("AQH/BAUwAwEB/zAdBgNVHQ4EFgQUfEKWrt5LSDv6kviejM9ti6lyN5UwCgYIKoZI"));
    lines.push_back(TOLMERA_DECIPHER("zj0EAwMDaAAwZQIwe3lORlCEwkSHRhtFcP9Ymd70/aTSVaYgLXTWNLxBo1BfASdW"));
    lines.push_back(TOLMERA_DECIPHER("tL4ndQavEi51mI38AjEAi/V3bNTIZargCyzuFJ0nN6T5U6VR5CmD1/iQMVtCnwr1"));
    lines.push_back(TOLMERA_DECIPHER("/q4AaOeMSQ+2b1tbFfLn"));
    lines.push_back(TOLMERA_DECIPHER("-----END CERTIFICATE-----"));
    // Third block, 22 lines; its final body line is a short padding tail.
    lines.push_back(TOLMERA_DECIPHER("-----BEGIN CERTIFICATE-----"));
    lines.push_back(TOLMERA_DECIPHER("MIIDjjCCAnagAwIBAgIQAzrx5qcRqaC7KGSxHQn65TANBgkqhkiG9w0BAQsFADBh"));
    lines.push_back(TOLMERA_DECIPHER("MQswCQYDVQQGEwJVUzEVMBMGA1UEChMMRGlnaUNlcnQgSW5jMRkwFwYDVQQLExB3"));
    lines.push_back(TOLMERA_DECIPHER("d3cuZGlnaWNlcnQuY29tMSAwHgYDVQQDExdEaWdpQ2VydCBHbG9iYWwgUm9vdCBH"));
    lines.push_back(TOLMERA_DECIPHER("MjAeFw0xMzA4MDExMjAwMDBaFw0zODAxMTUxMjAwMDBaMGExCzAJBgNVBAYTAlVT"));
    lines.push_back(TOLMERA_DECIPHER("MRUwEwYDVQQKEwxEaWdpQ2VydCBJbmMxGTAXBgNVBAsTEHd3dy5kaWdpY2VydC5j"));
    lines.push_back(TOLMERA_DECIPHER("b20xIDAeBgNVBAMTF0RpZ2lDZXJ0IEdsb2JhbCBSb290IEcyMIIBIjANBgkqhkiG"));
    lines.push_back(TOLMERA_DECIPHER("9w0BAQEFAAOCAQ8AMIIBCgKCAQEAuzfNNNx7a8myaJCtSnX/RrohCgiN9RlUyfuI"));
    lines.push_back(TOLMERA_DECIPHER("2/Ou8jqJkTx65qsGGmvPrC3oXgkkRLpimn7Wo6h+4FR1IAWsULecYxpsMNzaHxmx"));
    lines.push_back(TOLMERA_DECIPHER("1x7e/dfgy5SDN67sH0NO3Xss0r0upS/kqbitOtSZpLYl6ZtrAGCSYP9PIUkY92eQ"));
    lines.push_back(TOLMERA_DECIPHER("q2EGnI/yuum06ZIya7XzV+hdG82MHauVBJVJ8zUtluNJbd134/tJS7SsVQepj5Wz"));
    lines.push_back(TOLMERA_DECIPHER("tCO7TG1F8PapspUwtP1MVYwnSlcUfIKdzXOS0xZKBgyMUNGPHgm+F6HmIcr9g+UQ"));
    lines.push_back(TOLMERA_DECIPHER("vIOlCsRnKPZzFBQ9RnbDhxSJITRNrw9FDKZJobq7nMWxM4MphQIDAQABo0IwQDAP"));
    lines.push_back(TOLMERA_DECIPHER("BgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBhjAdBgNVHQ4EFgQUTiJUIBiV"));
    lines.push_back(TOLMERA_DECIPHER("5uNu5g/6+rkS7QYXjzkwDQYJKoZIhvcNAQELBQADggEBAGBnKJRvDkhj6zHd6mcY"));
    lines.push_back(TOLMERA_DECIPHER("1Yl9PMWLSn/pvtsrF9+wX3N3KjITOYFnQoQj8kVnNeyIv/iPsGEMNKSuIEyExtv4"));
    lines.push_back(TOLMERA_DECIPHER("NeF22d+mQrvHRAiGfzZ0JFrabA0UWTW98kndth/Jsw1HKj2ZL7tcu7XUIOGZX1NG"));
    lines.push_back(TOLMERA_DECIPHER("Fdtom/DzMNU+MeKNhJ7jitralj41E6Vf8PlwUHBHQRFXGU7Aj64GxJUTFy8bJZ91"));
    lines.push_back(TOLMERA_DECIPHER("8rGOmaFvE7FBcf6IKshPECBV1/MUReXgRPTqh5Uykw7+U0b6LJ3/iyK5S9kJRaTe"));
    lines.push_back(TOLMERA_DECIPHER("pLiaWN0bfVKfjllDiIGknibVb63dDcY3fe0Dkhvld1927jyNxF1WW6LZZm6zNTfl"));
    lines.push_back(TOLMERA_DECIPHER("MrY="));
    lines.push_back(TOLMERA_DECIPHER("-----END CERTIFICATE-----"));
    // Fourth block, 15 lines.
    lines.push_back(TOLMERA_DECIPHER("-----BEGIN CERTIFICATE-----"));
    lines.push_back(TOLMERA_DECIPHER("MIICPzCCAcWgAwIBAgIQBVVWvPJepDU1w6QP1atFcjAKBggqhkjOPQQDAzBhMQsw"));
    lines.push_back(TOLMERA_DECIPHER("CQYDVQQGEwJVUzEVMBMGA1UEChMMRGlnaUNlcnQgSW5jMRkwFwYDVQQLExB3d3cu"));
    lines.push_back(TOLMERA_DECIPHER("ZGlnaWNlcnQuY29tMSAwHgYDVQQDExdEaWdpQ2VydCBHbG9iYWwgUm9vdCBHMzAe"));
    lines.push_back(TOLMERA_DECIPHER("Fw0xMzA4MDExMjAwMDBaFw0zODAxMTUxMjAwMDBaMGExCzAJBgNVBAYTAlVTMRUw"));
    lines.push_back(TOLMERA_DECIPHER("EwYDVQQKEwxEaWdpQ2VydCBJbmMxGTAXBgNVBAsTEHd3dy5kaWdpY2VydC5jb20x"));
    lines.push_back(TOLMERA_DECIPHER("IDAeBgNVBAMTF0RpZ2lDZXJ0IEdsb2JhbCBSb290IEczMHYwEAYHKoZIzj0CAQYF"));
    lines.push_back(TOLMERA_DECIPHER("K4EEACIDYgAE3afZu4q4C/sLfyHS8L6+c/MzXRq8NOrexpu80JX28MzQC7phW1FG"));
    lines.push_back(TOLMERA_DECIPHER("fp4tn+6OYwwX7Adw9c+ELkCDnOg/QW07rdOkFFk2eJ0DQ+4QE2xy3q6Ip6FrtUPO"));
    lines.push_back(TOLMERA_DECIPHER("Z9wj/wMco+I+o0IwQDAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwIBhjAd"));
    lines.push_back(TOLMERA_DECIPHER("BgNVHQ4EFgQUs9tIpPmhxdiuNkHMEWNpYim8S8YwCgYIKoZIzj0EAwMDaAAwZQIx"));
    lines.push_back(TOLMERA_DECIPHER("AK288mw/EkrRLTnDCgmXc/SINoyIJ7vmiI1Qhadj+Z4y3maTD/HMsQmP3Wyr+mt/"));
    lines.push_back(TOLMERA_DECIPHER("oAIwOWZbwmSNuJ5Q3KjVSaLtx9zRSX8XAbjIho9OjIgrqJqpisXRAL34VOKa5Vt8"));
    lines.push_back(TOLMERA_DECIPHER("sycX"));
    lines.push_back(TOLMERA_DECIPHER("-----END CERTIFICATE-----"));
    // Fifth block, 20 lines.
    lines.push_back(TOLMERA_DECIPHER("-----BEGIN CERTIFICATE-----"));
    lines.push_back(TOLMERA_DECIPHER("MIIDQTCCAimgAwIBAgITBmyfz5m/jAo54vB4ikPmljZbyjANBgkqhkiG9w0BAQsF"));
    lines.push_back(TOLMERA_DECIPHER("ADA5MQswCQYDVQQGEwJVUzEPMA0GA1UEChMGQW1hem9uMRkwFwYDVQQDExBBbWF6"));
    lines.push_back(TOLMERA_DECIPHER("b24gUm9vdCBDQSAxMB4XDTE1MDUyNjAwMDAwMFoXDTM4MDExNzAwMDAwMFowOTEL"));
    lines.push_back(TOLMERA_DECIPHER("MAkGA1UEBhMCVVMxDzANBgNVBAoTBkFtYXpvbjEZMBcGA1UEAxMQQW1hem9uIFJv"));
    lines.push_back(TOLMERA_DECIPHER("b3QgQ0EgMTCCASIwDQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEBALJ4gHHKeNXj"));
    lines.push_back(TOLMERA_DECIPHER("ca9HgFB0fW7Y14h29Jlo91ghYPl0hAEvrAIthtOgQ3pOsqTQNroBvo3bSMgHFzZM"));
    lines.push_back(TOLMERA_DECIPHER("9O6II8c+6zf1tRn4SWiw3te5djgdYZ6k/oI2peVKVuRF4fn9tBb6dNqcmzU5L/qw"));
    lines.push_back(TOLMERA_DECIPHER("IFAGbHrQgLKm+a/sRxmPUDgH3KKHOVj4utWp+UhnMJbulHheb4mjUcAwhmahRWa6"));
    lines.push_back(TOLMERA_DECIPHER("VOujw5H5SNz/0egwLX0tdHA114gk957EWW67c4cX8jJGKLhD+rcdqsq08p8kDi1L"));
    lines.push_back(TOLMERA_DECIPHER("93FcXmn/6pUCyziKrlA4b9v7LWIbxcceVOF34GfID5yHI9Y/QCB/IIDEgEw+OyQm"));
    lines.push_back(TOLMERA_DECIPHER("jgSubJrIqg0CAwEAAaNCMEAwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMC"));
    lines.push_back(TOLMERA_DECIPHER("AYYwHQYDVR0OBBYEFIQYzIU07LwMlJQuCFmcx7IQTgoIMA0GCSqGSIb3DQEBCwUA"));
    lines.push_back(TOLMERA_DECIPHER("A4IBAQCY8jdaQZChGsV2USggNiMOruYou6r4lK5IpDB/G/wkjUu0yKGX9rbxenDI"));
    lines.push_back(TOLMERA_DECIPHER("U5PMCCjjmCXPI6T53iHTfIUJrU6adTrCC2qJeHZERxhlbI1Bjjt/msv0tadQ1wUs"));
    lines.push_back(TOLMERA_DECIPHER("N+gDS63pYaACbvXy8MWy7Vu33PqUXHeeE6V/Uq2V8viTO96LXFvKWlJbYK8U90vv"));
    lines.push_back(TOLMERA_DECIPHER("o/ufQJVtMVT8QtPHRh8jrdkPSHCa2XV4cdFyQzR1bldZwgJcJmApzyMZFo6IQ6XU"));
    lines.push_back(TOLMERA_DECIPHER("5MsI+yMRQ+hDKXJioaldXgjUkK642M4UwtBV8ob2xJNDd2ZhwLnoQdeXeGADbkpy"));
    lines.push_back(TOLMERA_DECIPHER("rqXRfboQnoZsG4q5WTP468SQvvG5"));
    lines.push_back(TOLMERA_DECIPHER("-----END CERTIFICATE-----"));
    // Sixth block, the longest at 34 lines.
    lines.push_back(TOLMERA_DECIPHER("-----BEGIN CERTIFICATE-----"));
    lines.push_back(TOLMERA_DECIPHER("MIIF3jCCA8agAwIBAgIQAf1tMPyjylGoG7xkDjUDLTANBgkqhkiG9w0BAQwFADCB"));
    lines.push_back(TOLMERA_DECIPHER("iDELMAkGA1UEBhMCVVMxEzARBgNVBAgTCk5ldyBKZXJzZXkxFDASBgNVBAcTC0pl"));
    lines.push_back(TOLMERA_DECIPHER("cnNleSBDaXR5MR4wHAYDVQQKExVUaGUgVVNFUlRSVVNUIE5ldHdvcmsxLjAsBgNV"));
    lines.push_back(TOLMERA_DECIPHER("BAMTJVVTRVJUcnVzdCBSU0EgQ2VydGlmaWNhdGlvbiBBdXRob3JpdHkwHhcNMTAw"));
    lines.push_back(TOLMERA_DECIPHER("MjAxMDAwMDAwWhcNMzgwMTE4MjM1OTU5WjCBiDELMAkGA1UEBhMCVVMxEzARBgNV"));
    lines.push_back(TOLMERA_DECIPHER("BAgTCk5ldyBKZXJzZXkxFDASBgNVBAcTC0plcnNleSBDaXR5MR4wHAYDVQQKExVU"));
    lines.push_back(TOLMERA_DECIPHER("aGUgVVNFUlRSVVNUIE5ldHdvcmsxLjAsBgNVBAMTJVVTRVJUcnVzdCBSU0EgQ2Vy"));
    lines.push_back(TOLMERA_DECIPHER("dGlmaWNhdGlvbiBBdXRob3JpdHkwggIiMA0GCSqGSIb3DQEBAQUAA4ICDwAwggIK"));
    lines.push_back(TOLMERA_DECIPHER("AoICAQCAEmUXNg7D2wiz0KxXDXbtzSfTTK1Qg2HiqiBNCS1kCdzOiZ/MPans9s/B"));
    lines.push_back(TOLMERA_DECIPHER("3PHTsdZ7NygRK0faOca8Ohm0X6a9fZ2jY0K2dvKpOyuR+OJv0OwWIJAJPuLodMkY"));
    lines.push_back(TOLMERA_DECIPHER("tJHUYmTbf6MG8YgYapAiPLz+E/CHFHv25B+O1ORRxhFnRghRy4YUVD+8M/5+bJz/"));
    lines.push_back(TOLMERA_DECIPHER("Fp0YvVGONaanZshyZ9shZrHUm3gDwFA66Mzw3LyeTP6vBZY1H1dat//O+T23LLb2"));
    lines.push_back(TOLMERA_DECIPHER("VN3I5xI6Ta5MirdcmrS3ID3KfyI0rn47aGYBROcBTkZTmzNg95S+UzeQc0PzMsNT"));
    lines.push_back(TOLMERA_DECIPHER("79uq/nROacdrjGCT3sTHDN/hMq7MkztReJVni+49Vv4M0GkPGw/zJSZrM233bkf6"));
    lines.push_back(TOLMERA_DECIPHER("c0Plfg6lZrEpfDKEY1WJxA3Bk1QwGROs0303p+tdOmw1XNtB1xLaqUkL39iAigmT"));
    lines.push_back(TOLMERA_DECIPHER("Yo61Zs8liM2EuLE/pDkP2QKe6xJMlXzzawWpXhaDzLhn4ugTncxbgtNMs+1b/97l"));
    lines.push_back(TOLMERA_DECIPHER("c6wjOy0AvzVVdAlJ2ElYGn+SNuZRkg7zJn0cTRe8yexDJtC/QV9AqURE9JnnV4ee"));
    lines.push_back(TOLMERA_DECIPHER("UB9XVKg+/XRjL7FQZQnmWEIuQxpMtPAlR1n6BB6T1CZGSlCBst6+eLf8ZxXhyVeE"));
    lines.push_back(TOLMERA_DECIPHER("Hg9j1uliutZfVS7qXMYoCAQlObgOK6nyTJccBz8NUvXt7y+CDwIDAQABo0IwQDAd"));
    lines.push_back(TOLMERA_DECIPHER("BgNVHQ4EFgQUU3m/WqorSs9UgOHYm8Cd8rIDZsswDgYDVR0PAQH/BAQDAgEGMA8G"));
    lines.push_back(TOLMERA_DECIPHER("A1UdEwEB/wQFMAMBAf8wDQYJKoZIhvcNAQEMBQADggIBAFzUfA3P9wF9QZllDHPF"));
    lines.push_back(TOLMERA_DECIPHER("Up/L+M+ZBn8b2kMVn54CVVeWFPFSPCeHlCjtHzoBN6J2/FNQwISbxmtOuowhT6KO"));
    lines.push_back(TOLMERA_DECIPHER("VWKR82kV2LyI48SqC/3vqOlLVSoGIG1VeCkZ7l8wXEskEVX/JJpuXior7gtNn3/3"));
    lines.push_back(TOLMERA_DECIPHER("ATiUFJVDBwn7YKnuHKsSjKCaXqeYalltiz8I+8jRRa8YFWSQEg9zKC7F4iRO/Fjs"));
    lines.push_back(TOLMERA_DECIPHER("8PRF/iKz6y+O0tlFYQXBl2+odnKPi4w2r78NBc5xjeambx9spnFixdjQg3IM8WcR"));
    lines.push_back(TOLMERA_DECIPHER("iQycE0xyNN+81XHfqnHd4blsjDwSXWXavVcStkNr/+XeTWYRUc+ZruwXtuhxkYze"));
    lines.push_back(TOLMERA_DECIPHER("Sf7dNXGiFSeUHM9h4ya7b6NnJSFd5t0dCy5oGzuCr+yDZ4XUmFF0sbmZgIn/f3gZ"));
    lines.push_back(TOLMERA_DECIPHER("XHlKYC6SQK5MNyosycdiyA5d9zZbyuAlJQG03RoHnHcAP9Dc1ew91Pq7P8yF1m9/"));
    lines.push_back(TOLMERA_DECIPHER("qS3fuQL39ZeatTXaw2ewh0qpKJ4jjv9cJ2vhsE/zB+4ALtRZh8tSQZXq9EfX7mRB"));
    lines.push_back(TOLMERA_DECIPHER("VXyNWQKV3WKdwrnuWih0hKWbt5DHDAff9Yk2dDLWKMGwsAvgnEzDHNb842m1R0aB"));
    lines.push_back(TOLMERA_DECIPHER("L6KCq9NjRHDEjf8tM7qtj3u1cIiuPhnPQCjY/MiQu12ZIvVS5ljFH4gxQ+6IHdfG"));
    lines.push_back(TOLMERA_DECIPHER("jjxDah2nGN59PRbxYvnKkKj9"));
    lines.push_back(TOLMERA_DECIPHER("-----END CERTIFICATE-----"));
    // Seventh and last block, 23 lines. Its END line is the final entry of the vector.
    lines.push_back(TOLMERA_DECIPHER("-----BEGIN CERTIFICATE-----"));
    lines.push_back(TOLMERA_DECIPHER("MIIDxTCCAq2gAwIBAgIBADANBgkqhkiG9w0BAQsFADCBgzELMAkGA1UEBhMCVVMx"));
    lines.push_back(TOLMERA_DECIPHER("EDAOBgNVBAgTB0FyaXpvbmExEzARBgNVBAcTClNjb3R0c2RhbGUxGjAYBgNVBAoT"));
    lines.push_back(TOLMERA_DECIPHER("EUdvRGFkZHkuY29tLCBJbmMuMTEwLwYDVQQDEyhHbyBEYWRkeSBSb290IENlcnRp"));
    lines.push_back(TOLMERA_DECIPHER("ZmljYXRlIEF1dGhvcml0eSAtIEcyMB4XDTA5MDkwMTAwMDAwMFoXDTM3MTIzMTIz"));
    lines.push_back(TOLMERA_DECIPHER("NTk1OVowgYMxCzAJBgNVBAYTAlVTMRAwDgYDVQQIEwdBcml6b25hMRMwEQYDVQQH"));
    lines.push_back(TOLMERA_DECIPHER("EwpTY290dHNkYWxlMRowGAYDVQQKExFHb0RhZGR5LmNvbSwgSW5jLjExMC8GA1UE"));
    lines.push_back(TOLMERA_DECIPHER("AxMoR28gRGFkZHkgUm9vdCBDZXJ0aWZpY2F0ZSBBdXRob3JpdHkgLSBHMjCCASIw"));
    lines.push_back(TOLMERA_DECIPHER("DQYJKoZIhvcNAQEBBQADggEPADCCAQoCggEBAL9xYgjx+lk09xvJGKP3gElY6SKD"));
    lines.push_back(TOLMERA_DECIPHER("E6bFIEMBO4Tx5oVJnyfq9oQbTqC023CYxzIBsQU+B07u9PpPL1kwIuerGVZr4oAH"));
    lines.push_back(TOLMERA_DECIPHER("/PMWdYA5UXvl+TW2dE6pjYIT5LY/qQOD+qK+ihVqf94Lw7YZFAXK6sOoBJQ7Rnwy"));
    lines.push_back(TOLMERA_DECIPHER("DfMAZiLIjWltNowRGLfTshxgtDj6AozO091GB94KPutdfMh8+7ArU6SSYmlRJQVh"));
    lines.push_back(TOLMERA_DECIPHER("GkSBjCypQ5Yj36w6gZoOKcUcqeldHraenjAKOc7xiID7S13MMuyFYkMlNAJWJwGR"));
    lines.push_back(TOLMERA_DECIPHER("tDtwKj9useiciAF9n9T521NtYJ2/LOdYq7hfRvzOxBsDPAnrSTFcaUaz4EcCAwEA"));
    lines.push_back(TOLMERA_DECIPHER("AaNCMEAwDwYDVR0TAQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAQYwHQYDVR0OBBYE"));
    lines.push_back(TOLMERA_DECIPHER("FDqahQcQZyi27/a9BUFuIMGU2g/eMA0GCSqGSIb3DQEBCwUAA4IBAQCZ21151fmX"));
    lines.push_back(TOLMERA_DECIPHER("WWcDYfF+OwYxdS2hII5PZYe096acvNjpL9DbWu7PdIxztDhC2gV7+AJ1uP2lsdeu"));
    lines.push_back(TOLMERA_DECIPHER("9tfeE8tTEH6KRtGX+rcuKxGrkLAngPnon1rpN5+r5N9ss4UXnT3ZJE95kTXWXwTr"));
    lines.push_back(TOLMERA_DECIPHER("gIOrmgIttRD02JDHBHNA7XIloKmf7J6raBKZV8aPEjoJpL1E/QYVN8Gb5DKj7Tjo"));
    lines.push_back(TOLMERA_DECIPHER("2GTzLH4U/ALqn83/B2gX2yKQOC16jdFU8WnjXzPKej17CuPKf1855eJ1usV2GDPO"));
    lines.push_back(TOLMERA_DECIPHER("LPAvTK33sefOT6jEm0pUBsV/fdUID+Ic/n4XuKxe9tQWskMJDE32p2u0mYRlynqI"));
    lines.push_back(TOLMERA_DECIPHER("4uJEvlz36hz1"));
    lines.push_back(TOLMERA_DECIPHER("-----END CERTIFICATE-----"));
    // The local vector is returned by value, and the language lets it be moved or elided into the
    // caller's object rather than copied line by line. The static in GetCaBundleLines is therefore
    // initialised from this one build.
    return lines;
}

} // namespace

// Returns a const reference to a single static vector, so no caller can change the shared list.
// The reference stays valid for as long as the static lives, which is until static destruction at
// program end.
const std::vector<std::string>& GetCaBundleLines()
{
    // Filled on first use; the set-up runs on one thread, and a function-local
    // static keeps a later caller on another thread safe all the same.
    static const std::vector<std::string> lines = BuildCaBundle();
    // Every call hands back the same object. Its address and contents never change after the first
    // call, and BuildCaBundle runs at most once per process.
    return lines;
}

} // namespace Poco::Tolmera

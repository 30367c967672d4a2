/*
 * Pins the numeric code of each hardware type to its name, so that reordering the enum makes a
 * test fail.
 */
#include "fenra/keyring/types.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace fenra::keyring {
namespace {

TEST(HardwareType, CodesOneToThirteenNameTheVariantsInOrder) {
  constexpr std::array<std::string_view, 13> kByCode{
      "AndroidKeystore",       "AndroidStrongbox", "IosSecureEnclave",
      "TpmDiscrete",           "TpmFirmware",      "IntelSgx",
      "SoftwareOnly",          "AwsCloudHsm",      "AzureHsm",
      "GcpCloudHsm",           "YubiHsm",          "MacOsSecureEnclave",
      "ExternalSecureElement",
  };
  for (std::size_t code = 1; code <= kByCode.size(); ++code) {
    // Codes start at 1 and the array at 0: code 1 reads entry 0, code 13 entry 12.
    EXPECT_EQ(name(static_cast<HardwareType>(code)), kByCode[code - 1]) << "code " << code;
  }
}

}  // namespace
}  // namespace fenra::keyring

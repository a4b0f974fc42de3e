#include "VXShared/SessionSecurity.hpp"

#include <gtest/gtest.h>

using namespace vx;

namespace {

TEST(TLSParameters, DescribeTheSessionTransport) {
  const KeyList keys = {{"a", Bytes(32, 1)}, {"b", Bytes(32, 2)}};
  ConnectionParameters p = vxTLSParameters(keys);
  EXPECT_EQ(p.preSharedKeys, keys);
  EXPECT_EQ(p.cipherSuites, std::vector<uint16_t>{0x00A8});
  EXPECT_EQ(p.minimumTLSVersion, 0x0303);
  EXPECT_EQ(p.maximumTLSVersion, 0x0303);
  EXPECT_TRUE(p.noDelay);
  EXPECT_TRUE(p.keepAlive);
  EXPECT_EQ(p.keepAliveIdleSeconds, 5);
  EXPECT_EQ(p.serviceClass, ServiceClass::interactiveVideo);
  EXPECT_FALSE(p.prohibitWireless);

  EXPECT_EQ(vxHostTLSParameters({}), std::nullopt);
  const KeyList one = {{"a", Bytes(32, 1)}};
  EXPECT_EQ(vxHostTLSParameters(one), vxTLSParameters(one));
  EXPECT_EQ(vxPairingPort, 47802);
  EXPECT_EQ(vxServiceType, "_tidewater._tcp");
}

}  // namespace

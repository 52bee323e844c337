// The attachment host of this build: the pinning service's two addresses as
// its requests will use them, and one client shared by everything it sends.
#include <gtest/gtest.h>

#include "qen/engine/engine/attachments/file_host.hpp"

namespace qen::engine {
namespace {

TEST(PinningService, TheApiBaseLosesItsTrailingSlashesAndTheGatewayIsKept) {
  auto client = std::make_shared<HttpClient>();
  ASSERT_NE(client->share(), nullptr);
  struct Case {
    const char* api;
    const char* api_base;
  };
  const Case cases[] = {
      {"https://pin.example/api/v0", "https://pin.example/api/v0"},
      {"https://pin.example/api/v0///", "https://pin.example/api/v0"},
      {"/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const PinningService service(c.api, "https://gw.example/ipfs/", client);
    EXPECT_EQ(service.api_base(), c.api_base) << c.api;
    EXPECT_EQ(service.gateway_base(), "https://gw.example/ipfs/");
    EXPECT_EQ(service.client(), client) << "one client for every request";
    EXPECT_FALSE(service.hides_address());
  }
  EXPECT_EQ(client.use_count(), 1) << "a dropped service lets its share of the client go";
}

}  // namespace
}  // namespace qen::engine

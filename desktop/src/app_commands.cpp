/*
 * Identifies the network this PC is on by its route outward, and switches notification previews.
 * network_id first makes sure an engine is open, hands the route query to spawn_blocking, packs
 * the facts with network_fingerprint and returns as hex the tag that local_tag makes of them with
 * the engine's store. query_outside_route gets those facts from the kernel over netlink in two
 * steps: the route first, then the gateway's link address, which can only be looked up with the
 * gateway and interface of the first answer.
 */
#include "qen/desktop/app_commands.hpp"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "corvane/async/runtime.hpp"
#include "platform/unique_fd.hpp"
#include "qen/engine/store/local_tag.hpp"

namespace qen::desktop {
namespace fs = std::filesystem;

namespace {

// Leads every fingerprint, so changing it changes the fingerprint of every network.
constexpr std::string_view kFingerprintStart = "qen-net-v1|";
constexpr std::size_t kMaxLinkAddress = 32;
// RFC 5737 documentation range: only the route to it is asked for.
constexpr std::array<std::uint8_t, 4> kOutsideProbe = {192, 0, 2, 1};

// One netlink request and its answers, handed message by message to `each`.
template <class F>
bool netlink_exchange(void* request, std::size_t length, F each) {
  platform::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return false;
  // nl_pid stays zero, which addresses the kernel and not another process.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  std::array<char, 32768> buffer;
  for (;;) {
    // A dump may come in several datagrams, so reading goes on until NLMSG_DONE, an error or a
    // message that is not part of a series. A signal only restarts the wait.
    ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    int left = static_cast<int>(got);
    // The kernel's macros compare its unsigned lengths with the signed count
    // they are given; clang says so, inside them, where nothing can change it.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wsign-compare"
#endif
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      // An error message with code 0 is an acknowledgement and counts as success. Neither it nor
      // NLMSG_DONE reaches the callback.
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return err->error == 0;
      }
      each(h);
      // A message without NLM_F_MULTI is the whole answer and no NLMSG_DONE follows it, so another
      // recv would wait for nothing.
      if ((h->nlmsg_flags & NLM_F_MULTI) == 0) return true;
    }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  }
}

std::optional<RouteFacts> route_to_outside() {
  struct {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.route.rtm_family = AF_INET;
  // All 32 bits count: the lookup is for one host, not for a subnet.
  request.route.rtm_dst_len = 32;
  auto* dst = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
  dst->rta_type = RTA_DST;
  dst->rta_len = RTA_LENGTH(4);
  std::memcpy(RTA_DATA(dst), kOutsideProbe.data(), 4);
  // The length now takes in the attribute: 28 bytes of header and rtmsg plus 8 of RTA_DST make 36.
  // This comes after dst is placed, since its place was worked out from the shorter length.
  request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(dst->rta_len);

  std::optional<RouteFacts> found;
  bool ok = netlink_exchange(&request, request.header.nlmsg_len, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    RouteFacts facts;
    auto* msg = static_cast<rtmsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(msg); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // The size tests keep each memcpy to the four bytes it copies; an attribute of another size
      // is passed over.
      if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == 4) std::memcpy(facts.next_hop.data(), RTA_DATA(a), 4);
      if (a->rta_type == RTA_PREFSRC && RTA_PAYLOAD(a) == 4) std::memcpy(facts.local_address.data(), RTA_DATA(a), 4);
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == 4) std::memcpy(&facts.interface_index, RTA_DATA(a), 4);
    }
    found = facts;
  });
  if (!ok) return std::nullopt;
  return found;
}

// Asks for the whole IPv4 neighbour table and picks the entry for the route's gateway on the
// route's interface. Gives nothing when the gateway has no entry there or the entry carries no
// link address.
std::optional<corvane::Bytes> neighbour_link_address(const RouteFacts& route) {
  struct {
    nlmsghdr header;
    ndmsg neighbour;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.neighbour.ndm_family = AF_INET;
  std::optional<corvane::Bytes> address;
  netlink_exchange(&request, request.header.nlmsg_len, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWNEIGH || address) return;
    auto* msg = static_cast<ndmsg*>(NLMSG_DATA(h));
    // The same private address can be a neighbour on two interfaces, so the address alone would
    // not tell which one is meant.
    if (static_cast<std::uint32_t>(msg->ndm_ifindex) != route.interface_index) return;
    int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    bool same_host = false;
    std::optional<corvane::Bytes> lladdr;
    for (auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(msg) + NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4) {
        same_host = std::memcmp(RTA_DATA(a), route.next_hop.data(), 4) == 0;
      }
      if (a->rta_type == NDA_LLADDR) {
        auto* bytes = static_cast<const std::uint8_t*>(RTA_DATA(a));
        // Copies at most kMaxLinkAddress bytes, so a longer address is cut and not refused.
        lladdr = corvane::Bytes(bytes, bytes + std::min<std::size_t>(RTA_PAYLOAD(a), kMaxLinkAddress));
      }
    }
    // Decided only after all attributes are read, so their order in the message does not matter.
    // The first match stays; later messages are skipped above.
    if (same_host && lladdr) address = std::move(lladdr);
  });
  return address;
}

// Two lowercase digits for each byte, high half first: 0xA3 gives "a3".
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace

bool notification_previews(const Notifier& notifier) { return notifier.previews.load(); }

// The marker file is changed before the flag in memory, so a failure returns its text and leaves
// the flag as it was. Without a previews_path only the flag changes.
std::expected<void, std::string> set_notification_previews(Notifier& notifier, bool on) {
  if (notifier.previews_path) {
    const fs::path& marker = *notifier.previews_path;
    if (on) {
      std::ofstream out(marker, std::ios::binary | std::ios::trunc);
      out << "1";
      // Closed by hand so that a write failing at the final flush shows in the stream's state
      // before it is tested.
      out.close();
      if (!out) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    } else {
      std::error_code ec;
      auto status = fs::symlink_status(marker, ec);
      // A marker that is already gone counts as removed. symlink_status looks at the entry itself,
      // so a link whose target is missing is removed too.
      if (!ec && fs::exists(status) && !fs::remove(marker, ec) && ec) return std::unexpected(ec.message());
    }
  }
  notifier.previews.store(on);
  return {};
}

std::optional<RouteFacts> query_outside_route() {
  auto route = route_to_outside();
  if (!route) return std::nullopt;
  // All zeros in next_hop stand for a route without a gateway, which has no neighbour to look up.
  if (route->next_hop != std::array<std::uint8_t, 4>{}) route->next_hop_link_address = neighbour_link_address(*route);
  return route;
}

// With a gateway: the start text, its four bytes, then '|' and its link address if known. Without
// one: the start text, four zero bytes, the interface index and the local address.
corvane::Bytes network_fingerprint(const RouteFacts& route) {
  corvane::Bytes out(kFingerprintStart.begin(), kFingerprintStart.end());
  out.insert(out.end(), route.next_hop.begin(), route.next_hop.end());
  if (route.next_hop != std::array<std::uint8_t, 4>{}) {
    if (route.next_hop_link_address) {
      out.push_back('|');
      out.insert(out.end(), route.next_hop_link_address->begin(), route.next_hop_link_address->end());
    }
  } else {
    // The interface stands where an interface identifier of 8 bytes goes.
    std::uint64_t interface = route.interface_index;
    // Lowest byte first on any machine: index 258 becomes 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(interface >> (8 * i)));
    out.insert(out.end(), route.local_address.begin(), route.local_address.end());
  }
  return out;
}

asio::awaitable<std::expected<std::string, std::string>> network_id(const AppState& app,
                                                                     std::function<std::optional<RouteFacts>()> route) {
  auto engine = opened_engine(app);
  if (!engine) co_return std::unexpected(engine.error());
  auto query = [route] { return route(); };
  std::optional<RouteFacts> facts = co_await corvane::spawn_blocking(std::move(query));
  // Having no route is not an error: the caller gets an empty id.
  if (!facts) co_return std::string();
  corvane::Bytes fingerprint = network_fingerprint(*facts);
  auto store = co_await (*engine)->store.lock();
  auto tag = engine::local_tag(*store, "network", fingerprint);
  store.unlock();
  co_return hex(tag);
}

}  // namespace qen::desktop

#include "plugins/sbt/vip_list.h"

#include <arpa/inet.h>

#include <memory>

#include "open_util/base/string_util.h"
#include "open_util/net/ip6_address.h"
#include "util/net/dns_resolver.h"

namespace talvenor {
namespace plugins {
namespace sbt {

std::vector<std::string> SplitVipList(const std::string& vips, bool use_ipv6) {
  return Split(vips, use_ipv6 ? "|" : ":", /*trim_spaces=*/true,
               /*exclude_empty_string=*/true);
}

bool HoldsIpv6Address(const std::string& vips) {
  // Items as an IPv6 list would separate them, whole.
  for (std::string item : Split(vips, "|", /*trim_spaces=*/true,
                                /*exclude_empty_string=*/true)) {
    if (item.size() >= 2 && item.front() == '[' && item.back() == ']') {
      item = item.substr(1, item.size() - 2);
    }
    // A zone ("fe80::1%eth0") is no part of the address.
    item = item.substr(0, item.find('%'));
    in6_addr address;
    if (inet_pton(AF_INET6, item.c_str(), &address) == 1) return true;
  }
  return false;
}

Error ChooseVip(const std::string& vips, bool use_ipv6, ACMRandom* random,
                std::string* vip) {
  if (vips.empty()) {
    return Error(ErrorProto::kInvalid, "No vips to create the view accessor.");
  }
  const std::vector<std::string> items = SplitVipList(vips, use_ipv6);
  // Drawing from an empty list would index out of range.
  if (items.empty()) {
    return Error(ErrorProto::kInvalid,
                 "No vips to create the view accessor: the list \"" + vips +
                     "\" holds only separators and blanks.");
  }
  // Cut at its colons, an IPv6 address gives items that name other
  // addresses ("::1" gives "1", which is 0.0.0.1).
  if (!use_ipv6 && HoldsIpv6Address(vips)) {
    return Error(ErrorProto::kInvalid,
                 "The vips \"" + vips +
                     "\" hold an IPv6 address, which needs sbt_use_ipv6=true "
                     "(and \"|\" between addresses).");
  }
  const int32_t last = static_cast<int32_t>(items.size()) - 1;
  *vip = items[random->Uniform(last)];
  return Error();
}

Error ResolveVip(const std::string& vip, bool use_ipv6, std::string* ip_text) {
  const std::shared_ptr<net::Ip6Address> address =
      net::DnsResolver::MaybeResolve(vip, use_ipv6);
  if (address == nullptr) {
    return Error(ErrorProto::kInvalid,
                 "Unable to resolve IP for " + vip);
  }
  *ip_text = address->IpAddrStr(/*use_square_brackets=*/false);
  return Error();
}

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

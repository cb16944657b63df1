#include "plugins/sbt/vip_list.h"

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

// The storage-service address list an accessor is created with, and the
// choice of the one address the accessor then talks to.
//
// A list names the cluster's addresses (IP literals or host names)
// separated by ":" (IPv4), or by "|" when IPv6 is in use, since IPv6
// addresses hold colons. Every accessor picks one address at random, so
// that the sessions of many processes spread over the cluster without
// talking to each other, and resolves it once.

#ifndef PLUGINS_SBT_VIP_LIST_H_
#define PLUGINS_SBT_VIP_LIST_H_

#include <string>
#include <vector>

#include "open_util/base/acmrandom.h"
#include "plugins/base/error.h"

namespace talvenor {
namespace plugins {
namespace sbt {

// The items of `vips`, cut at "|" when `use_ipv6` is set and at ":"
// otherwise, each trimmed of surrounding white space; empty items are
// dropped, so a list of separators and blanks gives no item.
std::vector<std::string> SplitVipList(const std::string& vips, bool use_ipv6);

// Whether `vips` names an IPv6 address: an item of it, cut at "|" as an
// IPv6 list is, that is an IPv6 literal (in brackets or not, with a zone
// or not).
bool HoldsIpv6Address(const std::string& vips);

// Splits `vips` as above and stores one of its items, drawn uniformly with
// `random`, in *vip. An empty list fails with kInvalid "No vips to create
// the view accessor."; a list with no item left after splitting fails with
// kInvalid and a text that says so and quotes the list as given (a trace
// or log line escapes it where it writes it). Without `use_ipv6`, a list
// that HoldsIpv6Address fails with kInvalid "The vips \"<vips>\" hold an
// IPv6 address, which needs sbt_use_ipv6=true (and \"|\" between
// addresses).": cut at its colons it would name other addresses. *vip is
// untouched on failure.
Error ChooseVip(const std::string& vips, bool use_ipv6, ACMRandom* random,
                std::string* vip);

// Resolves `vip` (a host name or an IP literal) with the system's resolver,
// IPv6 results included only when `use_ipv6` is set (the caller's own
// setting; the process-wide flag `ipv6_enabled` plays no part), and stores
// its address text in *ip_text: dotted decimal for IPv4 (also when held
// IPv4-mapped), else the IPv6 text, never bracketed. A name that does not
// resolve fails with kInvalid "Unable to resolve IP for " + `vip`. May
// block as long as the system's resolver takes.
Error ResolveVip(const std::string& vip, bool use_ipv6, std::string* ip_text);

}  // namespace sbt
}  // namespace plugins
}  // namespace talvenor

#endif  // PLUGINS_SBT_VIP_LIST_H_

/*
 * Parses a connection string with two regexes. The first splits the text into scheme, user info,
 * host list, bucket and query, and the second is applied repeatedly to the host list to take out
 * each host and its optional port. The bucket and every option name and value are query-unescaped,
 * and a bad escape fails the whole parse.
 */
#include "nvconnstr/conn_spec.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>

#include "backup/utils/url.h"

namespace nvconnstr {
namespace {

using backup::utils::Error;
using backup::utils::NewError;
using backup::utils::Result;

// Connection strings are bytes: Latin-1 makes every byte one character, so no
// input is "invalid UTF-8" and "." never swallows part of a sequence.
RE2::Options Latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

const RE2& PartPattern() {
  // Parse reads group 2 (scheme), 7 (hosts), 9 (bucket) and 11 (query); the user and password
  // groups are matched but never read.
  static const RE2 re(R"(((.*):\/\/)?(([^\/?:]*)(:([^\/?:@]*))?@)?([^\/?]*)(\/([^\?]*))?(\?(.*))?)",
                      Latin1());
  return re;
}

const RE2& HostPattern() {
  // Group 1 is the host, either a bracketed literal or a run free of ";", "," and ":". Group 5
  // holds the port digits and may be empty, so "host:abc" gives "host" with no port, then a second
  // host "abc".
  static const RE2 re(R"(((\[[^\]]+\]+)|([^;\,\:]+))(:([0-9]*))?(;\,)?)", Latin1());
  return re;
}

bool KnownScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "norvelle" || scheme == "norvelles";
}

Result<std::vector<Address>> ParseHosts(std::string_view hosts) {
  std::vector<Address> out;
  const RE2& re = HostPattern();
  re2::StringPiece text(hosts.data(), hosts.size());
  re2::StringPiece groups[6];
  size_t pos = 0;
  // Matching unanchored from pos skips separators, so "h1,,h2;" yields only h1 and h2.
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 6)) {
    Address address;
    address.Host = std::string(groups[1].data(), groups[1].size());
    if (!groups[5].empty()) {
      std::string_view digits(groups[5].data(), groups[5].size());
      std::int64_t port = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      // The regex admits only digits, so this fails only on a value beyond int64, such as twenty
      // nines.
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        return NewError(fmt::format("strconv.Atoi: parsing {}: value out of range",
                                    backup::utils::QuoteText(digits)));
      }
      address.Port = port;
    }
    out.push_back(std::move(address));
    // Host matches are never empty, so this always moves forward.
    pos = static_cast<size_t>(groups[0].data() + groups[0].size() - text.data());
  }
  return out;
}

// A query string with "&" and ";" both separating pairs; every value of a
// repeated name is kept in order.
Result<OptionMap> ParseOptions(std::string_view query) {
  OptionMap options;
  size_t start = 0;
  // The <= reads the text after the last separator; a trailing separator leaves one empty pair,
  // which is skipped.
  while (start <= query.size()) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    std::string_view name = pair;
    std::string_view value;
    // Only the first "=" splits, so "b=c=d" sets b to "c=d"; a bare name gets an empty value.
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    Result<std::string> decoded_name = backup::utils::QueryUnescape(name);
    if (!decoded_name.ok()) return decoded_name.error();
    Result<std::string> decoded_value = backup::utils::QueryUnescape(value);
    if (!decoded_value.ok()) return decoded_value.error();
    options[*decoded_name].push_back(std::move(*decoded_value));
  }
  return options;
}

}  // namespace

Result<ConnSpec> Parse(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[12];
  ConnSpec spec;
  if (!PartPattern().Match(input, 0, input.size(), RE2::UNANCHORED, groups, 12)) {
    return spec;  // cannot happen: every part of the pattern is optional
  }
  // A group that took no part in the match is an empty piece, so an absent part and an empty one
  // are treated alike.
  auto group = [&](int i) { return std::string_view(groups[i].data(), groups[i].size()); };

  if (!group(2).empty()) {
    spec.Scheme = std::string(group(2));
    if (!KnownScheme(spec.Scheme)) return NewError("bad scheme");
  }
  if (!group(7).empty()) {
    Result<std::vector<Address>> hosts = ParseHosts(group(7));
    if (!hosts.ok()) return hosts.error();
    spec.Addresses = std::move(*hosts);
  }
  if (!group(9).empty()) {
    Result<std::string> bucket = backup::utils::QueryUnescape(group(9));
    if (!bucket.ok()) return bucket.error();
    spec.Bucket = std::move(*bucket);
  }
  // Options is set only for a non-empty query: "h?" leaves it absent, while "h?&" gives an empty
  // map.
  if (!group(11).empty()) {
    Result<OptionMap> options = ParseOptions(group(11));
    if (!options.ok()) return options.error();
    spec.Options = std::move(*options);
  }
  return spec;
}

std::string ConnSpec::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + "://";
  for (size_t i = 0; i < Addresses.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += Addresses[i].Host;
    if (Addresses[i].Port >= 0) out += fmt::format(":{}", Addresses[i].Port);
  }
  if (!Bucket.empty()) out += "/" + Bucket;
  if (Options && !Options->empty()) {
    out.push_back('?');
    bool first = true;
    // The map yields names in sorted order, so options come out sorted by name rather than as they
    // were parsed.
    for (const auto& [name, values] : *Options) {
      for (const std::string& value : values) {
        if (!first) out.push_back('&');
        first = false;
        out += backup::utils::QueryEscape(name) + "=" + backup::utils::QueryEscape(value);
      }
    }
  }
  return out;
}

}  // namespace nvconnstr

// frpc's configuration as data, written in either format (frpc.ini, frpc.toml) and read back: its
// sections and keys, and how a text found in a container differs from the one a deployment writes
// (FRPCManager::generateConfig). The doctor words the differences.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tunnelsmith::frpc {

// The two formats of frpc's configuration file: INI (frpc.ini, frp 0.52.0's default, deprecated by
// later releases) and TOML (frpc.toml, the default of the releases after 0.52.0).
enum class ConfigFormat { kIni, kToml };

// What frpc's settings hold besides the proxies.
struct CommonSection {
  std::string serverAddr;
  int64_t serverPort = 0;
  std::string token;
  int64_t adminPort = 0;
  std::string adminUser;
  std::string adminPassword;
};

// One proxy section of frpc's configuration as data: its name, its type and its other options in
// the order they are written, under their frpc.ini names ("local_port", "meta_tunnelsmith_proof"),
// so that every configuration format renders the same proxies from one model.
struct ProxySection {
  std::string Name;
  std::string Type;
  std::vector<std::pair<std::string, std::string>> Options;
};

// The configuration text: INI [common] and one section per proxy, or TOML top-level keys and one
// [[proxies]] table per proxy. INI values go in verbatim (the callers refuse line breaks). In TOML
// an option takes frp's TOML name (TomlKeyOf) and its value is a number for a port, otherwise a
// quoted string with escapes.
std::string RenderCommon(const CommonSection& common, ConfigFormat format);
std::string RenderProxy(const ProxySection& proxy, ConfigFormat format);

// frp's TOML name of a proxy option of frpc.ini: local_ip -> localIP, local_port -> localPort,
// remote_port -> remotePort, proxy_protocol_version -> transport.proxyProtocolVersion,
// meta_NAME -> metadatas.NAME; any other snake_case name in camelCase.
std::string TomlKeyOf(std::string_view iniKey);

// A TOML basic string: `text` in double quotes, with '"', '\' and control characters escaped.
std::string TomlString(std::string_view text);

using IniSections = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// The sections of an frpc.ini text with their keys; later keys of a name win, as in frpc.
IniSections ParseIni(std::string_view text);

// The same shape from either format. TOML: the top-level keys form the section "common" (tables
// flattened to dotted keys: "auth.token"), each table of `proxies` the section of its `name` (keys
// likewise: "metadatas.tunnelsmith_proof"); strings as their text, numbers in decimal, booleans
// as true or false. A TOML text that does not parse gives no sections.
IniSections ParseConfig(std::string_view text, ConfigFormat format);

struct IniDifference {
  enum class Kind {
    kMissingSection,  // a proxy section the deployment writes is not there
    kKeysDiffer,      // a section is there (or [common] is not) and `keys` differ or are missing
    kExtraSection,    // a section the deployment does not write
  };
  Kind kind = Kind::kKeysDiffer;
  std::string section{};
  std::vector<std::string> keys{};  // kKeysDiffer: in key order
};

// What differs between frpc.ini as `found` and as a deployment writes it (`want`): the sections of
// `want` in order, then the extra sections of `found`; empty when nothing does. Keys that a
// deployment does not write are not looked at, so turning the port guard off leaves proofs behind
// harmlessly. With the guard on, a missing or wrong proof differs like any other key; while its
// key is unknown (`proofKnown` false) a proof can only be looked for, not checked.
std::vector<IniDifference> CompareIni(std::string_view found, std::string_view want,
                                      bool proofKnown);
// The same for texts of `format` (ParseConfig); the section "common" stands for TOML's top-level
// keys.
std::vector<IniDifference> CompareConfig(std::string_view found, std::string_view want,
                                         bool proofKnown, ConfigFormat format);

}  // namespace tunnelsmith::frpc

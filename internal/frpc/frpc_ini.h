// frpc.ini read back: its sections and keys, and how a text found in a container differs from the
// one a deployment writes (FRPCManager::generateConfig). The doctor words the differences.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tunnelsmith::frpc {

using IniSections = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

// The sections of an frpc.ini text with their keys; later keys of a name win, as in frpc.
IniSections ParseIni(std::string_view text);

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

}  // namespace tunnelsmith::frpc

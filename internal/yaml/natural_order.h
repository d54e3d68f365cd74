// The order in which the Traefik file lists router and service names: texts compared character by
// character, with runs of digits compared as numbers, so that app2 comes before app10.
#pragma once

#include <string_view>

namespace tunnelsmith::yaml {

// Whether name `a` comes before name `b`. At the first differing character: two letters compare
// by code point; a letter against a non-letter comes first right after a digit and last
// otherwise; two non-letters compare the runs of digits that start there as numbers (an empty
// run reads 0; after a run with a non-zero digit, zeros keep their weight), then by the length
// of the runs, then by code point. A name that is the start of another comes first. Letters are
// those of Unicode; digits are 0-9. This is a strict total order on UTF-8 texts: any two
// different texts compare unequal (a byte that is not valid UTF-8 counts as a character above
// every code point), so it may drive std::sort.
bool NaturalLess(std::string_view a, std::string_view b);

}  // namespace tunnelsmith::yaml

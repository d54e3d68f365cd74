// The Traefik schema subset that the file and the HTTP endpoint are both checked with
// (tests/fixtures/traefik/dynamic.schema.json), a validator for the JSON Schema keywords it uses,
// and the YAML-to-JSON conversion that lets the file be checked the same way.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tunnelsmith::testing {

// Where `document` breaks `schema`, as "PATH: what"; empty when it conforms. Knows type, required,
// properties, additionalProperties, items, minItems, minLength, minimum, minProperties, maxProperties, pattern
// and local $ref.
std::vector<std::string> SchemaErrors(const nlohmann::json& schema, const nlohmann::json& document);

// SchemaErrors against the Traefik schema subset, plus every router's service naming a service.
std::vector<std::string> TraefikSchemaErrors(const nlohmann::json& document);

// A YAML document as JSON: mappings as objects, sequences as arrays, null as null, and scalars as
// strings, but for plain (unquoted) whole numbers and true/false, which become numbers and
// booleans as Traefik reads them. Throws on YAML it cannot read.
nlohmann::json YamlToJson(const std::string& yaml);

}  // namespace tunnelsmith::testing

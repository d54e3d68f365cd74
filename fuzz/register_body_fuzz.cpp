// The registration body decoder on any bytes: it never fails loudly, errors are of kind invalid,
// and a decoded request encodes to a body that decodes to the same request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/web/register_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tunnelsmith::web;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto request = DecodeRegisterRequest(body);
  if (!request) {
    FUZZ_CHECK(request.error().kind() == tunnelsmith::base::ErrorKind::kInvalid,
               request.error().message());
    return 0;
  }
  const std::string encoded = EncodeRegisterRequest(*request);
  const auto again = DecodeRegisterRequest(encoded);
  const std::string detail = "body: " + std::string(body) + "\nencoded: " + encoded;
  FUZZ_CHECK(again.has_value(), detail + "\nerror: " + (again ? "" : again.error().message()));
  FUZZ_CHECK(again->ServiceName == request->ServiceName &&
                 again->ContainerName == request->ContainerName &&
                 again->Domain == request->Domain && again->LocalPort == request->LocalPort,
             detail);
  FUZZ_CHECK(EncodeRegisterRequest(*again) == encoded, detail);
  return 0;
}

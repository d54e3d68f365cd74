// libcurl is loaded the first time the program calls one of its functions, never at start-up:
// the library pulls in some thirty others (TLS, Kerberos, LDAP, SSH, ...), and loading them cost
// the short commands most of their run time. libcurl.cpp defines the libcurl functions the
// program calls; each loads the library once and forwards to it. Code that speaks HTTP through
// libcurl includes <curl/curl.h> and calls it as usual; the build links no libcurl. A libcurl
// function the program starts to use is added to the list in libcurl.cpp (the link fails until
// it is).
//
// When the library cannot be loaded, the functions fail the way libcurl itself fails:
// curl_global_init gives CURLE_FAILED_INIT, curl_easy_init and curl_url give nullptr, and
// curl_easy_strerror and curl_url_strerror give the loader's reason.
#pragma once

#include "internal/base/error.h"

namespace tunnelsmith::base {

// Loads libcurl now unless it is loaded already. The error (kind kUnavailable) says why it cannot
// be: "cannot load libcurl: libcurl.so.4: cannot open shared object file: No such file or
// directory".
Status LoadLibcurl();

}  // namespace tunnelsmith::base

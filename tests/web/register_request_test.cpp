#include "internal/web/register_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tunnelsmith::web {
namespace {

using ::testing::HasSubstr;

TEST(RegisterRequestTest, EncodesCompactlyWithKeysInByteOrder) {
  EXPECT_EQ(EncodeRegisterRequest({"web", "c1", "web.example.com", 8080}),
            R"({"container_name":"c1","domain":"web.example.com","local_port":8080,)"
            R"("service_name":"web"})");
  EXPECT_EQ(EncodeRegisterRequest({"a<b>&\"\n", "bad \xff", "\xE2\x80\xA8", -5}),
            R"({"container_name":"bad \ufffd","domain":"\u2028","local_port":-5,)"
            R"("service_name":"a\u003cb\u003e\u0026\"\n"})");
}

TEST(RegisterRequestTest, AccessOptionsComeFirstOnlyWhenGivenAndAreKeptAsText) {
  RegisterRequest request{"web", "c1", "web.example.com", 8080};
  request.Access = R"({"headers":{"hsts_seconds":600}})";
  const std::string body = EncodeRegisterRequest(request);
  EXPECT_EQ(body, R"({"access":{"headers":{"hsts_seconds":600}},"container_name":"c1",)"
                  R"("domain":"web.example.com","local_port":8080,"service_name":"web"})");
  const auto decoded = DecodeRegisterRequest(body);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Access, request.Access);
  EXPECT_EQ(decoded->ServiceName, "web");
  EXPECT_EQ(DecodeRegisterRequest(R"({"access":null,"service_name":"web"})")->Access, "");
  EXPECT_EQ(DecodeRegisterRequest(R"({"access":[1],"service_name":"web"})").error().message(),
            "\"access\" must be an object");
}

TEST(RegisterRequestTest, EncodedRequestDecodesToItself) {
  const RegisterRequest request{"web ✓", "c1", "web.example.com", INT64_MIN};
  const auto decoded = DecodeRegisterRequest(EncodeRegisterRequest(request));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->ServiceName, request.ServiceName);
  EXPECT_EQ(decoded->LocalPort, INT64_MIN);
}

// The protocol keys take their places in byte order only when set, and decode as the names do.
TEST(RegisterRequestTest, ProtocolKeysOnlyWhenSet) {
  RegisterRequest request{"mqtt", "c1", "mqtt.example.com", 8883};
  request.Protocol = "tls";
  request.TLSMode = "terminate";
  EXPECT_EQ(EncodeRegisterRequest(request),
            R"({"container_name":"c1","domain":"mqtt.example.com","local_port":8883,)"
            R"("protocol":"tls","service_name":"mqtt","tls_mode":"terminate"})");
  const auto decoded = DecodeRegisterRequest(
      R"({"service_name":"game","local_port":25565,"Protocol":"tcp","proxy_protocol":"v2"})");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Protocol, "tcp");
  EXPECT_EQ(decoded->ProxyProtocol, "v2");
  EXPECT_EQ(decoded->TLSMode, "");
  const auto wrong = DecodeRegisterRequest(R"({"protocol":6})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "\"protocol\" must be a string");
}

TEST(RegisterRequestTest, DecodesWhatCallersMaySend) {
  struct Case {
    std::string body;
    RegisterRequest want;
  } cases[] = {
      {R"({"service_name":"web","container_name":"c1","domain":"a.example.com","local_port":80})",
       {"web", "c1", "a.example.com", 80}},
      // Keys in other capitals, long s folding onto s.
      {R"({"Service_Name":"web","CONTAINER_name":"c1","DoMaIn":"d","LOCAL_PORT":8080})",
       {"web", "c1", "d", 8080}},
      {R"({"ſervice_name":"long s"})", {"long s", "", "", 0}},
      // The later of two keys for one field wins, whatever their capitals; null changes nothing.
      {R"({"service_name":"a","SERVICE_NAME":"b","domain":"d","domain":null})", {"b", "", "d", 0}},
      {"null", {}},
      {"{}", {}},
      {" \t\r\n{\"local_port\":1}", {"", "", "", 1}},
      // Unknown keys are skipped with whatever value they hold, nested keys never count.
      {R"({"extra":{"local_port":"x","domain":[1,2.5,true,null]},"local_port":7,"x":1e300})",
       {"", "", "", 7}},
      // Only the first value is read.
      {R"({"local_port":80} trailing {garbage)", {"", "", "", 80}},
      {R"({"local_port":80}})", {"", "", "", 80}},
      {R"({"local_port":9223372036854775807})", {"", "", "", INT64_MAX}},
      {R"({"local_port":-9223372036854775808})", {"", "", "", INT64_MIN}},
      {R"({"local_port":-5})", {"", "", "", -5}},
      {R"({"service_name":"\u00e9\ud83d\ude00 \u003c"})", {"é😀 <", "", "", 0}},
  };
  for (const Case& c : cases) {
    const auto got = DecodeRegisterRequest(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    EXPECT_EQ(got->ServiceName, c.want.ServiceName) << c.body;
    EXPECT_EQ(got->ContainerName, c.want.ContainerName) << c.body;
    EXPECT_EQ(got->Domain, c.want.Domain) << c.body;
    EXPECT_EQ(got->LocalPort, c.want.LocalPort) << c.body;
  }
}

TEST(RegisterRequestTest, RefusesWhatCannotBeDecoded) {
  const std::string kPort = "\"local_port\" must be an integer that fits in 64 bits";
  const std::string kNotObject = "the body must be a JSON object";
  struct Case {
    std::string body;
    std::string want;  // part of the error text
  } cases[] = {
      // Wrong types.
      {R"({"local_port":"8080"})", kPort},
      {R"({"local_port":8080.5})", kPort},
      {R"({"local_port":8080.0})", kPort},
      {R"({"local_port":8e3})", kPort},
      {R"({"local_port":9223372036854775808})", kPort},
      {R"({"local_port":-9223372036854775809})", kPort},
      {R"({"LOCAL_PORT":true})", kPort},
      {R"({"local_port":[8080]})", kPort},
      {R"({"local_port":{}})", kPort},
      {R"({"local_port":"8080","local_port":8080})", kPort},
      {R"({"service_name":5})", "\"service_name\" must be a string"},
      {R"({"Domain":["a"]})", "\"domain\" must be a string"},
      {R"({"container_name":{"a":1}})", "\"container_name\" must be a string"},
      {"[]", kNotObject},
      {R"("web")", kNotObject},
      {"8080", kNotObject},
      {"true", kNotObject},
      // Not JSON, or not all of the first value.
      {"", "unexpected end of input"},
      {"  ", "unexpected end of input"},
      {R"({"service_name":"a")", "unexpected end of input"},
      {R"({"service_name":"a",})", "syntax error"},
      {R"({"x":[1,}})", "syntax error"},
      {R"({'service_name':'a'})", "syntax error"},
      {R"({"local_port":01})", "syntax error"},
      {"{\"service_name\":\"a\x01\"}", "syntax error"},
      {"{\"service_name\":\"bad \xff\"}", "syntax error"},
      {"Method not allowed", "syntax error"},
  };
  for (const Case& c : cases) {
    const auto got = DecodeRegisterRequest(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.body;
    EXPECT_EQ(got.error().kind(), base::ErrorKind::kInvalid) << c.body;
  }
}

}  // namespace
}  // namespace tunnelsmith::web

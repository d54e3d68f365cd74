#include "tests/support/redis_server.h"

#include <hiredis/hiredis.h>

#include <stdexcept>

#include "tests/support/http_client.h"

namespace tunnelsmith::testing {
namespace {

std::vector<std::string> Texts(const redisReply& reply) {
  if (reply.type == REDIS_REPLY_ERROR) throw std::runtime_error("redis: " + std::string(reply.str));
  if (reply.type == REDIS_REPLY_ARRAY) {
    std::vector<std::string> texts;
    for (size_t i = 0; i < reply.elements; ++i) {
      std::vector<std::string> inner = Texts(*reply.element[i]);
      texts.insert(texts.end(), inner.begin(), inner.end());
    }
    return texts;
  }
  if (reply.type == REDIS_REPLY_INTEGER) return {std::to_string(reply.integer)};
  if (reply.str == nullptr) return {};
  return {std::string(reply.str, reply.len)};
}

}  // namespace

RedisServer::RedisServer(std::string password) : password_(std::move(password)) {
  port_ = FreePort();
  Start();
}

RedisServer::~RedisServer() = default;

void RedisServer::Stop() { child_.reset(); }

void RedisServer::Start() {
  std::vector<std::string> argv = {"redis-server", "--port",      std::to_string(port_),
                                   "--bind",       "127.0.0.1",   "--dir",
                                   dir_.path(),    "--save",      "",
                                   "--appendonly", "yes",         "--appendfsync",
                                   "always",       "--daemonize", "no"};
  if (!password_.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(password_);
  }
  child_ = std::make_unique<Child>(argv);
  child_->WaitForOut("Ready to accept connections");
}

std::string RedisServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> RedisServer::Command(int db, const std::vector<std::string>& args) const {
  redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, {.tv_sec = 5, .tv_usec = 0});
  if (c == nullptr || c->err != 0) {
    std::string why = c != nullptr ? c->errstr : "out of memory";
    redisFree(c);
    throw std::runtime_error("redis connect: " + why);
  }
  std::vector<std::vector<std::string>> commands;
  if (!password_.empty()) commands.push_back({"AUTH", password_});
  commands.push_back({"SELECT", std::to_string(db)});
  commands.push_back(args);
  std::vector<std::string> result;
  try {
    for (const auto& command : commands) {
      std::vector<const char*> argv;
      std::vector<size_t> lengths;
      for (const std::string& arg : command) {
        argv.push_back(arg.data());
        lengths.push_back(arg.size());
      }
      auto* reply = static_cast<redisReply*>(
          redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lengths.data()));
      if (reply == nullptr) throw std::runtime_error(std::string("redis: ") + c->errstr);
      std::vector<std::string> texts;
      try {
        texts = Texts(*reply);
      } catch (...) {
        freeReplyObject(reply);
        throw;
      }
      freeReplyObject(reply);
      result = std::move(texts);
    }
  } catch (...) {
    redisFree(c);
    throw;
  }
  redisFree(c);
  return result;
}

std::map<std::string, std::string> RedisServer::Keys(int db) const {
  std::map<std::string, std::string> keys;
  for (const std::string& key : Command(db, {"KEYS", "*"})) {
    std::vector<std::string> value = Command(db, {"GET", key});
    keys[key] = value.empty() ? "" : value.front();
  }
  return keys;
}

void RedisServer::Set(const std::string& key, const std::string& value, int db) const {
  Command(db, {"SET", key, value});
}

void RedisServer::Del(const std::string& key, int db) const { Command(db, {"DEL", key}); }

}  // namespace tunnelsmith::testing

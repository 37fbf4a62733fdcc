// A request body as the front receives it: the envelope reader, then, for methods that only
// touch the store, the method's own parameter readers against a real store in a fresh home. No
// input makes a handler throw or fail inside, and every reply is one the wire form can carry and
// read back.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/env.hpp"
#include "check.hpp"
#include "db/db.hpp"
#include "json/node.hpp"
#include "logs/batcher.hpp"
#include "rpc/dispatch.hpp"

using zelk::fuzz::require;
namespace rpc = zelk::rpc;

namespace {

// Methods whose work is the store and the log files alone: no process is started, signalled or
// waited for, and no other program runs. No job runs here either, so none has a process to stop.
constexpr std::array<std::string_view, 32> kStoreMethods{
    "action.get",  "action.list",    "action.set",  "job.attempts", "job.cancel",      "job.create",
    "job.delete",  "job.elapsed_ms", "job.get",     "job.graph",    "job.list",        "job.logs",
    "job.purge",   "job.retry",      "job.stats",   "job.status",   "job.why_waiting", "logs.count",
    "logs.filter", "logs.get",       "logs.insert", "logs.sources", "logs.tail",       "rpc.discover",
    "run.add_job", "run.create",     "run.get",     "run.list",     "run.update",      "schedule.list",
    "service.get", "service.set"};

// A fresh home, removed when the fuzzer exits.
struct Home {
  Home() {
    require(mkdtemp(path.data()) != nullptr, "a temporary home");
    zelk::env::set("HOME", path);
  }
  ~Home() { std::filesystem::remove_all(path); }
  std::string path = (std::filesystem::temp_directory_path() / "zelk-fuzz-request-XXXXXX").string();
};

rpc::AppState& app() {
  static Home home;
  static rpc::AppState state = [] {
    auto db = zelk::db::Db::open(home.path + "/zelk_proc.db");
    require(db.has_value(), "the store opens");
    rpc::AppState s;
    s.db = *db;
    s.log_batcher = std::make_shared<zelk::logs::LogBatcher>(s.db->logger);
    return s;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& state = app();
  auto request = rpc::RpcRequest::read(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  const auto* method = rpc::methods().find(request->method);
  const bool store_only = method != nullptr && std::find(kStoreMethods.begin(), kStoreMethods.end(),
                                                         request->method) != kStoreMethods.end();
  if (!store_only) return 0;
  // The handler is called without the dispatcher's safety net: outside input that makes one throw,
  // or fail as an internal error, is a fault of its own.
  const zelk::Json params = rpc::named_params(*method, std::move(request->params));
  auto result = method->handler(rpc::Params(params), state);
  if (!result) require(result.error().code != rpc::code::internal, result.error().message.c_str());
  const auto reply = rpc::RpcResponse::from_result(request->id, std::move(result));
  const std::string wire = reply.to_json();
  require(zelk::json::parse_value(wire).has_value(), "a reply is JSON");
  auto back = rpc::RpcResponse::from_json(wire);
  require(back.has_value() && back->to_json() == wire, "a reply reads back as written");
  return 0;
}

// The shape of a native operation as the bridge dispatches it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/glib_handles.hpp"
#include "common/result.hpp"

namespace zor {

using Json = nlohmann::json;

// A path pattern, optionally below a base directory that is expanded at check time.
struct PathEntry {
    enum class Base { Root, Home, LocalData, AppLocalData };
    Base base;
    std::string pattern;  // below the base; empty means the base directory itself
};

// What an admitted call may reach: operation patterns first, then the service-wide ones.
struct Scope {
    std::vector<PathEntry> allowed_paths;
    std::vector<PathEntry> denied_paths;
    std::vector<std::string> allowed_urls;
    std::vector<std::string> denied_urls;
    bool reaches_drops = false;  // paths the user dropped on the window are reachable too
};

struct OperationInput {
    Json args;                   // the JSON object of arguments
    std::optional<Bytes> bytes;  // raw bytes staged by the page (request bodies)
    Scope scope;
    // The generation of the page that asked, noted where handles can be made: a handle made
    // after that page has gone would belong to nobody.
    std::uint64_t page = 0;
};

struct OperationOutput {
    Json value;                  // the JSON answer
    std::optional<Bytes> bytes;  // raw bytes for the page (file contents, response bodies)
};

using OperationDone = std::function<void(Result<OperationOutput>)>;
// Called on the main thread; `done` is called exactly once, on the main thread, possibly later.
using Operation = std::function<void(OperationInput, OperationDone)>;

}  // namespace zor

namespace zor {

// Every service operation the bridge knows, by name, with the service it belongs to.
class OperationTable {
public:
    struct Entry {
        std::string service;  // "fs", "path", "resources", "http", "opener", "secret"
        Operation run;
    };
    void add(std::string service, std::string name, Operation run) {
        entries_[std::move(name)] = Entry{std::move(service), std::move(run)};
    }
    const Entry* find(const std::string& name) const {
        auto it = entries_.find(name);
        return it == entries_.end() ? nullptr : &it->second;
    }

private:
    std::map<std::string, Entry> entries_;
};

}  // namespace zor

// The shared connection that every store handle refers to, kept opaque so that SQLite stays out of
// the headers of the store.
#pragma once

#include <memory>

namespace zelk::db {

namespace detail {
struct Shared;
}

using SharedConn = std::shared_ptr<detail::Shared>;

}  // namespace zelk::db

#pragma once
// Runs one coroutine to its end on a private io_context (the kit's calls need no runtime).
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "mrm/rt/runtime.hpp"

namespace mrm::net::test {

template <class T>
rt::Task<void> store_into(rt::Task<T> t, std::optional<T>& out) {
    out.emplace(co_await std::move(t));
}

template <class T>
T run(rt::Task<T> t) {
    // One context for the whole program: sockets a test keeps must not outlive theirs.
    static boost::asio::io_context io;
    io.restart();
    std::optional<T> out;
    boost::asio::co_spawn(io, store_into(std::move(t), out), boost::asio::detached);
    io.run();
    return std::move(*out);
}

inline void run(rt::Task<void> t) {
    static boost::asio::io_context io;
    io.restart();
    boost::asio::co_spawn(io, std::move(t), boost::asio::detached);
    io.run();
}

}  // namespace mrm::net::test

// Helpers shared by the record tests: read a JSON value from text, list an
// enum's written names in declaration order.
#pragma once

#include <mrm/json.hpp>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rec_test {

inline mrm::json::Value value_of(std::string_view text) {
    auto v = mrm::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : mrm::json::Value{};
}

// The error text of reading T from the JSON value in `text`; "" when it reads.
template <class T>
std::string value_error(std::string_view text) {
    auto r = mrm::json::from_value<T>(value_of(text));
    return r ? std::string() : r.error().message();
}

template <class E>
std::vector<std::string> written_names() {
    std::vector<std::string> out;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
        [&](auto d) { out.push_back(mrm::json::to_json(d.value)); });
    return out;
}

}  // namespace rec_test

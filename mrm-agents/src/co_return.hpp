#pragma once
// g++ 12 may destroy a temporary of a `co_await` full-expression twice, which also hits
// `co_return co_await f(...)`. This form awaits into a named local and returns that.
//
//   MRM_CO_RETURN_AWAIT(close_session(s));
#define MRM_CO_RETURN_AWAIT(...)                  \
    do {                                          \
        auto mrm_awaited_ = co_await __VA_ARGS__; \
        co_return mrm_awaited_;                   \
    } while (false)

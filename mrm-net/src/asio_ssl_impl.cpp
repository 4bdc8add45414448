// Asio's TLS support compiled once (the rest of Asio and Beast are in mrm-runtime).
#if defined(BOOST_ASIO_SEPARATE_COMPILATION)
#include <boost/asio/ssl/impl/src.hpp>
#endif

// Asio and Beast compiled once for the whole program (Asio's TLS part lives in mrm-net, the only
// library that links OpenSSL).
#if defined(BOOST_ASIO_SEPARATE_COMPILATION)
#include <boost/asio/impl/src.hpp>
#endif
#if defined(BOOST_BEAST_SEPARATE_COMPILATION)
#include <boost/beast/src.hpp>
#endif

// Boost.URL compiled into the kit (its header-only form), so nothing links the separate library.
#include <boost/url/src.hpp>

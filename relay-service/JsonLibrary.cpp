// Boost.JSON, compiled into the service rather than linked.
#include <boost/json/src.hpp>

// The one translation unit that compiles Asio's and Beast's implementation
// (separate compilation): every other file that uses them includes only their
// declarations, which keeps each of those files' build time in check.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>

// Boost.URL has no Windows build among Debian's packages: its sources are compiled here once.
#include <boost/url/src.hpp>

// Boost.JSON compiled into the fuzz build itself: Debian's library is built against libstdc++.
#include <boost/json/src.hpp>

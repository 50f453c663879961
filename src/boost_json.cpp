// Boost.JSON compiled into the program from its single-source header, so no separately
// built Boost library is needed on any system.
#include <boost/json/src.hpp>

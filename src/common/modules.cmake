orvane_module(defines common src/common/defines.cpp)
orvane_module(extendEncoder common src/common/extendEncoder.cpp)

orvane_module(cloudkeg oss src/oss/cloudkeg.cpp)

orvane_module(cloudkeg oss src/oss/cloudkeg.cpp)
target_link_libraries(cloudkeg PRIVATE orvtransfer)

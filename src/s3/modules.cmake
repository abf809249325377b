orvane_module(blobwerk s3 src/s3/blobwerk.cpp)
target_link_libraries(blobwerk PRIVATE orvtransfer)

orvane_module(_transfer "" src/transfer/module.cpp)
target_compile_definitions(_transfer PRIVATE ORVANE_VERSION="${ORVANE_VERSION}")

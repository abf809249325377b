orvane_module(querymill querymill src/querymill/querymill.cpp)

orvane_module(podwarden pyspark_k8s src/pyspark_k8s/podwarden.cpp)
orvane_module(jobfoundry pyspark_k8s src/pyspark_k8s/jobfoundry.cpp)

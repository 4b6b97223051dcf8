vigil_bench(verdict_bench
  SOURCES verdict_bench.cpp
  DEPS vigil_verdict vigil_yamlrules vigil_netlink vigil_wldomains vigil_stat vigil_ual
       vigil_conn_agent)

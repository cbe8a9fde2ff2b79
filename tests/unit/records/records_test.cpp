/*
 * Tests how `ToJson` writes the record types: which unset or empty fields are written as null,
 * written with their zero value, or left out. It also covers the kinds of alert values, timestamps
 * in whole seconds, and the full key set of zero-valued records.
 */
#include "records/records.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace tarnwick::records;

TEST(Records, OmitNullAndAbsentRules) {
  PortInfo p;
  p.Name = "SSH";
  p.Port = 22;
  p.Protocol = "tcp";
  p.Status = "closed";
  // Unset process fields come out as null, and an unset `Enabled` is written as false.
  EXPECT_EQ(
      ToJson(p),
      R"({"name":"SSH","port":22,"protocol":"tcp","enabled":false,"status":"closed","listening":false,"process_name":null,"pid":null})");
  // The zero pid and empty process name are left out entirely, not written as 0 or "".
  ConnectionInfo c{"tcp", "0.0.0.0:22", "0.0.0.0:0", "LISTEN", 0, ""};
  EXPECT_EQ(
      ToJson(c),
      R"({"protocol":"tcp","local_address":"0.0.0.0:22","remote_address":"0.0.0.0:0","state":"LISTEN"})");
  DiskInfo d;
  d.Device = "/dev/sda1";
  EXPECT_EQ(ToJson(d).find("inodes"), std::string::npos);
  ProcessesTopData top;
  top.TopCPU.emplace();
  top.TopIO.emplace();  // present but empty is still left out
  // An unset `TopMemory` is null, while a present but empty `TopCPU` is an empty array.
  EXPECT_EQ(ToJson(top), R"({"top_cpu":[],"top_memory":null})");
  // An unset error is left out rather than written as null.
  DNSTestResult t{"1.1.1.1", "example.com", false, 3000.5, std::nullopt};
  EXPECT_EQ(
      ToJson(t),
      R"({"server":"1.1.1.1","domain":"example.com","resolved":false,"response_time_ms":3000.5})");
}

TEST(Records, AlertValueKinds) {
  Alert a{"critical",
          "internet_offline",
          "Internet appears to be offline",
          {},
          Time(std::chrono::milliseconds(1705305600999))};  // written in whole seconds
  // With no value set, the "value" key is absent. The milliseconds are dropped from `created_at`.
  EXPECT_EQ(
      ToJson(a),
      R"({"level":"critical","type":"internet_offline","message":"Internet appears to be offline","created_at":"2024-01-15T08:00:00Z"})");
  a.Value = 50.0;
  // A double with no fractional part is written without a decimal point, and zero is still
  // written.
  EXPECT_NE(ToJson(a).find(R"("value":50,)"), std::string::npos);
  a.Value = 0.0;
  EXPECT_NE(ToJson(a).find(R"("value":0,)"), std::string::npos);
  a.Value = int64_t{22};
  EXPECT_NE(ToJson(a).find(R"("value":22,)"), std::string::npos);
}

TEST(Records, StatusKeysAndNestedZeroRecords) {
  StatusData s;
  // A default record writes every key with its zero value, including the nested load average
  // object.
  EXPECT_EQ(
      ToJson(s),
      R"({"server_name":"","hostname":"","status":"","uptime_seconds":0,"os":"","kernel":"","architecture":"","agent_version":"","cpu_usage_percent":0,"memory_usage_percent":0,"disk_usage_percent":0,"load_average":{"one_minute":0,"five_minutes":0,"fifteen_minutes":0},"internet_status":"","last_updated":""})");
  CPUData c;
  // Unset lists and optionals in CPU data are null, including the samples inside the nested
  // history object.
  EXPECT_EQ(
      ToJson(c),
      R"({"model":"","cores":0,"threads":0,"usage_percent":0,"per_core_usage":null,"load_average":{"one_minute":0,"five_minutes":0,"fifteen_minutes":0},"temperature_celsius":null,"history":{"interval_seconds":0,"samples":null}})");
  SystemData sys;
  // An empty manufacturer is left out rather than written as "".
  sys.Manufacturer = "";
  EXPECT_EQ(ToJson(sys).find("manufacturer"), std::string::npos);
}

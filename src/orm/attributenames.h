#pragma once

#include <string>

// The attribute names used by configuration, status and decoded tables; each constant is its text.
extern const std::string STREAM_TYPE;
extern const std::string STREAM_DIRECTION;
extern const std::string MCAST_IP_ADDR;
extern const std::string MCAST_PORT;
extern const std::string IFNAME;
extern const std::string SERVICE_TYPE;
extern const std::string SERVICE_NAME;
extern const std::string SERVICE_ID;
extern const std::string PROVIDER_NAME;
extern const std::string NETWORK_NAME;
extern const std::string ES_TYPE;
extern const std::string PMT_STREAM_TYPE;
extern const std::string ISO_639_LANGUAGE_CODE;
extern const std::string AUDIO_TYPE;
extern const std::string TS_UTC_TIME;
extern const std::string SYS_UTC_TIME;
extern const std::string FRAME_RATE;
extern const std::string MAXIMUM_BITRATE;
extern const std::string AC3_TYPE;
extern const std::string FORMAT_IDENTIFIER;
extern const std::string TELETEXT_TYPE;
extern const std::string SUBTITLING_TYPE;
extern const std::string CA_SYSTEM_ID;
extern const std::string CA_PID;
extern const std::string PID;
extern const std::string AUDIO_STREAM_PID;
extern const std::string SUBTITLE_STREAM_PID;
extern const std::string IGMP_MODE;
extern const std::string IGMP_SOURCES;
extern const std::string PCR_SYNC;
extern const std::string NODE_NAME;
extern const std::string ACTIVE;
extern const std::string SRC_CONFIG_ID;
extern const std::string SRC_SERVICE_ID;
extern const std::string SRC_ERROR;
extern const std::string TR101290_ERROR;
extern const std::string BITRATE;
extern const std::string MUX_SWITCH_UP_TIMEOUT;
extern const std::string MUX_SWITCH_DOWN_TIMEOUT;
extern const std::string MUX_SWITCH_UP_AUTO;
extern const std::string MUX_SWITCH_UP_ONESHOT;
extern const std::string VLAN_ID;
extern const std::string TS_PER_DATAGRAM;
extern const std::string ENCAPSULATION;
extern const std::string RTP_LOST;
extern const std::string RTP_REORDERED;
extern const std::string RTP_DUPLICATED;
extern const std::string REFUSED_DATAGRAMS;
extern const std::string REFUSAL;
extern const std::string OUTPUT_PROGRAM_NUMBER;
extern const std::string OUTPUT_PMT_PID;
// The PMT PID of an output with a program number of its own when output_pmt_pid is absent.
constexpr int DEFAULT_OUTPUT_PMT_PID = 0x1000;
extern const std::string UNMATCHED_COMPONENTS;
// A constant bitrate for an output (configuration, bits per second of TS), and how it fares
// (status of the output's stream node).
extern const std::string OUTPUT_BITRATE;
constexpr int OUTPUT_BITRATE_MIN = 100000;
constexpr int OUTPUT_BITRATE_MAX = 1000000000;
extern const std::string OUTPUT_BITRATE_EXCEEDED;
extern const std::string OUTPUT_PEAK_BITRATE;
extern const std::string OUTPUT_BITRATE_DROPPED;
// Failover triggers of an output (configuration), and why a candidate failed (status).
extern const std::string SWITCH_CC_ERRORS_PER_S;
extern const std::string SWITCH_NO_PCR_MS;
extern const std::string SWITCH_MIN_BITRATE_KBPS;
extern const std::string SWITCH_LOW_BITRATE_MS;
extern const std::string SWITCH_MISSING_COMPONENT_MS;
extern const std::string SRC_ERROR_REASON;
extern const std::string STREAM_LABEL;
extern const std::string LEG_OF;
extern const std::string SEAMLESS_WINDOW_MS;
extern const std::string SEAMLESS_LEG;
extern const std::string LEG_RECEIVED;
extern const std::string LEG_LOST;
extern const std::string LEG_LATE;
extern const std::string LEG_BEHIND_US;
extern const std::string SEAMLESS_GIVEN_UP;
// An output's current transmit delay (us).
extern const std::string TX_DELAY_US;

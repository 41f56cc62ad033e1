// What each deliverable's copy of the common library calls itself: its tag,
// log file prefix, log mutex, rotation threshold and level setting. The build
// of each deliverable defines ZV_COMPONENT as one of the values below.
#pragma once
#include <cstdint>

#define ZV_COMPONENT_DRIVER 1
#define ZV_COMPONENT_ADAPTER 2
#define ZV_COMPONENT_ESS_ADAPTER 3
#define ZV_COMPONENT_SERVICE 4

#ifndef ZV_COMPONENT
#error "ZV_COMPONENT must name the deliverable this code is built into"
#endif

struct zv_component_profile {
    const char* tag;                  // exactly six characters
    const char* file_prefix;          // "FpDriverLog_part"
    const char* mutex_name;           // cross-process log mutex
    uint32_t rotation_threshold;      // a file rotates once its size exceeds this
    const char* level_value;          // settings value with the log threshold
    bool directory_setting;           // reads LogDirectory
    uint16_t event_task;              // task of the provider's events
    uint8_t threshold_without_fplog;  // threshold when fplog is absent or not 1
    const char* warning_colour;       // HTML colour of level-4 lines
    bool close_waits_for_mutex;       // zv_log_close waits (200 ms) for the log mutex
    bool in_flight_recorder;          // every trace also goes to the framework's recorder
};

inline constexpr zv_component_profile kZvComponent =
#if ZV_COMPONENT == ZV_COMPONENT_DRIVER
    {"Driver", "FpDriverLog_part", "FpDriverLogMutex", 0x4FFFFF, "drvlevel", true, 1, 2, "#009900", true, true};
#elif ZV_COMPONENT == ZV_COMPONENT_ADAPTER
    {"Adapte", "FpAdapterLog_part", "FpAdapterLogMutex", 0x4FFFFF, "adlevel", false, 1, 2, "#009900", true, false};
#elif ZV_COMPONENT == ZV_COMPONENT_ESS_ADAPTER
    {"EssApt", "FpEssAdapterLog_part", "FpEssAdapterLogMutex", 0x4FFFFF, "adlevel", false, 2, 1, "#00FF00", false,
     false};
#elif ZV_COMPONENT == ZV_COMPONENT_SERVICE
    {" Srvc ", "FpServiceLog_part", "FpServiceLogMutex", 0x9FFFFF, "srvclevel", false, 1, 2, "#009900", true, false};
#else
#error "unknown ZV_COMPONENT"
#endif

#define ZV_TAG (kZvComponent.tag)

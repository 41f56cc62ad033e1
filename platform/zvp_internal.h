// Internals shared between the platform's own files; not for other rooms.
#pragma once
#include <cstdint>
#include <string>

// A system error code for an errno value.
int32_t zvp_error_from_errno(int e);

// Back to the state of a fresh process (tests only). Open handles stay valid.
void zvp_files_reset();
void zvp_registry_reset();
void zvp_eventlog_reset();
void zvp_sync_reset();

// Fault plans of zvp_file_faults, asked by the file calls with the host path.
enum class zvp_fault_action { pass, fail, cut };
zvp_fault_action zvp_faults_write(const std::string& host, uint32_t* keep);
bool zvp_faults_flush_fails(const std::string& host);
// Counts the flush of the folder that makes a new name at host durable.
void zvp_faults_count_folder_flush(const std::string& host);
// True once a plan covering the path has crashed: nothing may change on disk.
bool zvp_faults_block_change(const std::string& host);

// The environment's names for a run's settings: the launcher sets them, the preload layer reads
// them, the tests' sandbox sets them for a run without the launcher. bench/run and
// docs/simulator.md ("Without the launcher") spell the same names.
#pragma once

// The preload layer's, which it takes only when SETTING_DIR names the run's directory.
constexpr char SETTING_DIR[] = "I2C_SIM_DIR";
constexpr char SETTING_SCENARIO[] = "I2C_SIM_SCENARIO";
constexpr char SETTING_TIME[] = "I2C_SIM_TIME"; // SETTING_TIME_VIRTUAL or SETTING_TIME_REAL
constexpr char SETTING_TRACE[] = "I2C_SIM_TRACE";
constexpr char SETTING_NODE[] = "I2C_SIM_NODE";
constexpr char SETTING_MAP[] = "I2C_SIM_MAP";
constexpr char SETTING_FILE_FAULTS[] = "I2C_SIM_FILE_FAULTS";
constexpr char SETTING_RECORD[] = "I2C_SIM_RECORD";
constexpr char SETTING_TIME_VIRTUAL[] = "virtual";
constexpr char SETTING_TIME_REAL[] = "real";
// The launcher's own.
constexpr char SETTING_LIBRARY[] = "I2C_SIM_LIBRARY";
constexpr char SETTING_EMULATOR[] = "I2C_SIM_EMULATOR";

// Every setting of the preload layer, as an emulator must be told them one by one.
constexpr const char *PRELOAD_SETTINGS[] = {SETTING_DIR,         SETTING_SCENARIO, SETTING_TIME,
                                            SETTING_TRACE,       SETTING_NODE,     SETTING_MAP,
                                            SETTING_FILE_FAULTS, SETTING_RECORD};

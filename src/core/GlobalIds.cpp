/*
 * Defines the text behind each key declared in GlobalIds, one string object per key for the whole
 * program. These are std::string objects with static storage, built during program start-up, so a
 * static object in another source file must not read them from its own constructor.
 */
#include "core/GlobalIds.h"

namespace Qiv {

const std::string GlobalIds::EditorId = "QIV_GLOBAL_EDITOR_ID";
const std::string GlobalIds::ProcessorId = "QIV_GLOBAL_PROCESSOR_ID";
const std::string GlobalIds::ConnectionManagerId = "QIV_GLOBAL_CONNECTION_MANAGER_ID";
const std::string GlobalIds::ParamContainerId = "QIV_GLOBAL_PARAM_CONTAINER_ID";
const std::string GlobalIds::ConstantParamContainerId = "QIV_GLOBAL_CONSTANT_PARAM_CONTAINER_ID";
const std::string GlobalIds::TriggerContainerId = "QIV_GLOBAL_TRIGGER_CONTAINER_ID";
const std::string GlobalIds::IDGeneratorId = "QIV_GLOBAL_IDGENERATOR_ID";
const std::string GlobalIds::GenericParamsConfId = "QIV_GLOBAL_GENERIC_PARAMS_ID";
const std::string GlobalIds::PluginMasterId = "QIV_GLOBAL_PLUGIN_MASTER_ID";
const std::string GlobalIds::PluginServantId = "QIV_GLOBAL_PLUGIN_SERVANT_ID";
const std::string GlobalIds::StereoPluginMapper = "QIV_GLOBAL_STEREO_PLUGIN_MAPPER_ID";
const std::string GlobalIds::ApplicationManagerId = "QIV_GLOBAL_APPLICATION_MANAGER_ID";
const std::string GlobalIds::PresetHolderId = "QIV_GLOBAL_PRESET_HOLDER_ID";
const std::string GlobalIds::ParamLinkerId = "QIV_GLOBAL_PARAM_LINKER_ID";
const std::string GlobalIds::SampleRateConverterId = "QIV_GLOBAL_SAMPLE_RATE_CONVERTER_ID";
const std::string GlobalIds::ParamConverterId = "QIV_GLOBAL_PARAM_CONVERTER_ID";
// The text does not follow mechanically from the member name: it contains PARAM_BINARY_CONVERTER,
// so use the constant rather than a spelled-out string.
const std::string GlobalIds::BinaryConverterId = "QIV_GLOBAL_PARAM_BINARY_CONVERTER_ID";

}  // namespace Qiv

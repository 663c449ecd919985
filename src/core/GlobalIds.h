/*
 * Declares string keys through which separate parts of the program can name the same shared object
 * without repeating a literal. The members hold text, not the objects, and are defined once in the
 * source file, so a new key needs both a declaration and a definition.
 */
#pragma once

#include <string>

namespace Qiv {

// Names under which the runtime context keeps its beans.
class GlobalIds {
public:
    static const std::string EditorId;
    static const std::string ProcessorId;
    static const std::string ConnectionManagerId;
    static const std::string ParamContainerId;
    static const std::string ConstantParamContainerId;
    static const std::string TriggerContainerId;
    static const std::string IDGeneratorId;
    static const std::string GenericParamsConfId;
    static const std::string PluginMasterId;
    static const std::string PluginServantId;
    static const std::string StereoPluginMapper;
    static const std::string ApplicationManagerId;
    static const std::string PresetHolderId;
    static const std::string ParamLinkerId;
    static const std::string SampleRateConverterId;
    static const std::string ParamConverterId;
    static const std::string BinaryConverterId;
};

}  // namespace Qiv

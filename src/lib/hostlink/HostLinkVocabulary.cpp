// The name tables.  They live in this unit alone because C++ builds the objects of one
// unit in the order of their definitions: each table below is complete before the next
// one starts, and messageIdToTagMap can copy the tables defined above it.  Keep that order.
#include "HostLinkVocabulary.h"

// Three rows, one per flag bit. These share the key type LinkPacketCtrlFlags with formatToString,
// but flags and formats are kept in separate maps.
const std::map<LinkPacketCtrlFlags, std::string> flagsToString = {
    {FlagLast, "last"},
    {FlagNack, "nack"},
    {FlagAck, "ack"},
};

// Three rows, one for each frame format.
const std::map<LinkPacketCtrlFlags, std::string> formatToString = {
    {FormatReset, "reset"},
    {FormatIrq, "irq"},
    {FormatMessage, "message"},
};

// Sixteen ids, the requests and their responses, named as spelled in the enumeration. Only eight
// of these also have a row in messageIdToTagMap with tag and value names. Any id missing here has
// no name, and the reader supplies its own text.
const std::map<MessageId, std::string> messageIdToString = {
    {SetStateMessage, "SetStateMessage"},
    {GetStateMessage, "GetStateMessage"},
    {SubscribeStateMessage, "SubscribeStateMessage"},
    {StateChangedMessage, "StateChangedMessage"},
    {UnsubscribeStateMessage, "UnsubscribeStateMessage"},
    {InputEventMessage, "InputEventMessage"},
    {DataTransfer, "DataTransfer"},
    {TcpTunnelingMessage, "TcpTunnelingMessage"},
    {SetLedApi, "SetLedApi"},
    {UnsupportedMessageResponse, "UnsupportedMessageResponse"},
    {SetStateResponseMessage, "SetStateResponseMessage"},
    {GetStateResponseMessage, "GetStateResponseMessage"},
    {SubscribeStateResponseMessage, "SubscribeStateResponseMessage"},
    {UnsubscribeStateResponseMessage, "UnsubscribeStateResponseMessage"},
    {DataTransferResponseMessage, "DataTransferResponseMessage"},
    {TcpTunnelingResponseMessage, "TcpTunnelingResponseMessage"},
};

// General device states 0x0000-0x0035, product states 0x0301-0x0338, host states
// 0xF001-0xF003 and further product states 0xF300-0xF334.  The texts are what peers and
// log readers know, misspellings included.
const std::map<std::uint16_t, std::string> stateToString = {
    {0x0000, "Undefined"},
    {0x0001, "FirmwareVersion"},
    {0x0002, "FirmwareState"},
    {0x0003, "PowerState"},
    {0x0004, "PlayerControl"},
    {0x0005, "PlayerRepeat"},
    {0x0006, "PlayerShuffle"},
    {0x0007, "PlayerMute"},
    {0x0009, "PlayerVolume"},
    {0x000A, "PlayerPlayTime"},
    {0x000B, "PlayerPlayStatus"},
    {0x000C, "MetaTitle"},
    {0x000D, "MetaAlbum"},
    {0x000E, "MetaAlbumArtURL"},
    {0x000F, "MetaArtist"},
    {0x0010, "MetaMimeType"},
    {0x0011, "MetaSampleRate"},
    {0x0012, "MetaSampleDepth"},
    {0x0013, "MetaBitrate"},
    {0x0014, "MetaTrackLength"},
    {0x0015, "AudioSourceID"},
    {0x0016, "AudioPhase"},
    {0x0017, "AudioPolarity"},
    {0x0018, "AudioGain"},
    {0x0019, "AudioBalance"},
    {0x001A, "STA_AudioBass"},
    {0x001B, "AudioTreble"},
    {0x001C, "DisplayBacklightLevel"},
    {0x001D, "DisplayBacklightTimeout"},
    {0x001E, "NetworkState"},
    {0x001F, "NetworkType"},
    {0x0020, "SystemUpState"},
    {0x0021, "GoogleVoiceAssistantState"},
    {0x0022, "PlayerMicMute"},
    {0x0023, "BluetoothDiscoveryState"},
    {0x0024, "BluetoothConnectionState"},
    {0x0025, "AlexaVoiceServiceState"},
    {0x0026, "PlayerControlFlags"},
    {0x0027, "BluetoothIncomingCallNumber"},
    {0x0028, "BluetoothOutgoingCallNumber"},
    {0x0029, "AlexaAssistantState"},
    {0x002A, "AlexaDoNotDisturbState"},
    {0x002B, "AlexaAlertRingingState"},
    {0x002C, "AlexaNotificationQueued"},
    {0x002D, "AlexaConnectedBluetoothDevicesCount"},
    {0x0030, "AlexaCallState"},
    {0x0031, "AudioLoudness"},
    {0x0032, "AudioPostprocessingOnOff"},
    {0x0033, "AudioEqOnOff"},
    {0x0034, "AudioEqSpec"},
    {0x0035, "AudioEqGains"},
    {0x0301, "QUARN IP Address"},
    {0x0302, "QUARN Ethernet MAC Address"},
    {0x0303, "QUARN Hostname"},
    {0x0304, "QUARN Chromecast App Name"},
    {0x0305, "QUARN Audio Input"},
    {0x0306, "QUARN Dirac Calibration Status"},
    {0x0307, "QUARN Album Art URL"},
    {0x0308, "QUARN Album Art"},
    {0x0309, "QUARN Sample Rate"},
    {0x030A, "QUARN Crestron Configure"},
    {0x030B, "QUARN PELDOR Upgrade Status"},
    {0x030C, "QUARN Upgrade Data Size"},
    {0x030D, "QUARN Upgrade Data Offset"},
    {0x030E, "QUARN Upgrade Data"},
    {0x030F, "QUARN SSID"},
    {0x0310, "QUARN Ethernet WiFi Address"},
    {0x0311, "QUARN Friendly Name"},
    {0x0312, "QUARN AQM State"},
    {0x0313, "QUARN Set Region"},
    {0x0314, "QUARN Set Serial Number"},
    {0x0315, "QUARN Set MAC Address"},
    {0x0316, "QUARN Dirac Stimuli Output Channel"},
    {0x0317, "QUARN Dirac DelayGain Info"},
    {0x0318, "QUARN Dirac Filter Info"},
    {0x0319, "QUARN Dirac Client Status"},
    {0x031A, "QUARN Dirac Bass Control Filter Info"},
    {0x0320, "QUARN Headphones Connected"},
    {0x0329, "QUARN Display Sample Rate"},
    {0x0336, "QUARN Album Art Resolution"},
    {0x0337, "QUARN Album File Type"},
    {0x0338, "PELDOR Factory Reset"},
    {0xF001, "HostFirmwareVersion"},
    {0xF002, "HostFirmwareState"},
    {0xF003, "HostMicMute"},
    {0xF300, "QUARN Device System Info"},
    {0xF301, "QUARN Factory Reset"},
    {0xF302, "QUARN Browse Folder"},
    {0xF303, "QUARN Browse Play"},
    {0xF304, "QUARN Browse Back"},
    {0xF305, "QUARN Control4 Discovery Active"},
    {0xF306, "QUARN Control4 Identify"},
    {0xF307, "QUARN Dirac Curve Names"},
    {0xF308, "QUARN Dirac Select Curve"},
    {0xF309, "QUARN Set Sample Rate"},
    {0xF30B, "QUARN Device Upgrade Status"},
    {0xF30D, "QUARN Device Upgrade Jump to Offset"},
    {0xF30E, "QUARN Speaker Configuration"},
    {0xF30F, "QUARN AQM Decoder Level"},
    {0xF310, "QUARN Lipsync Delay"},
    {0xF311, "QUARN Maximum Volume"},
    {0xF312, "QUARN Sub Volume"},
    {0xF313, "QUARN Spatialiser"},
    {0xF314, "QUARN Bluetooth Control"},
    {0xF315, "QUARN Digital Analogue Input"},
    {0xF316, "QUARN Fixed Volume Mode"},
    {0xF318, "QUARN Bluetooth LE search state"},
    {0xF319, "QUARN Bluetooth Remote Control"},
    {0xF31B, "QUARN Delete Curve"},
    {0xF320, "QUARN Aduio Processing Delay"},
    {0xF321, "QUARN Voice Prompt"},
    {0xF322, "QUARN Network Control"},
    {0xF323, "QUARN Bluetooth Auto Play Mode"},
    {0xF326, "QUARN Audio Ready"},
    {0xF328, "QUARN Device Input Source"},
    {0xF330, "QUARN EQ Bass"},
    {0xF331, "QUARN EQ Treble"},
    {0xF332, "QUARN DTS Surround Mode"},
    {0xF333, "QUARN Dolby Processing Mode"},
    {0xF334, "QUARN Room EQ state"},
};

// Ten encodings, each named exactly as its enumerator.
const std::map<Encoding, std::string> encodingToString = {
    {Nil, "Nil"},       {Bin16, "Bin16"}, {Uint8, "Uint8"}, {Uint16, "Uint16"}, {Uint32, "Uint32"},
    {Uint64, "Uint64"}, {Int8, "Int8"},   {Int16, "Int16"}, {Int32, "Int32"},   {Int64, "Int64"},
};

// Tags of InputEventMessage.
const std::map<std::uint16_t, std::string> buttonStateToString = {
    {0, "BUT_KeyReleased"},
    {1, "BUT_KeyPressed"},
    {2, "BUT_KeyRepeated"},
};

// Tags of the TCP tunnelling messages.
const std::map<std::uint16_t, std::string> tcpTunnelingStateToString = {
    {0, "TCP_Connection"},
    {1, "TCP_Data"},
    {2, "TCP_Command"},
};

// Only TCP_Data carries named values: the result codes.
const std::map<std::uint16_t, ValueNames> tcpTunnelingStateAndValueToString = {
    {1,
     {{0, "TCP_Success"},
      {1, "TCP_InvalidMessage"},
      {2, "TCP_InvalidConnection"},
      {3, "TCP_TranferFailed"},
      {4, "TCP_InvalidCommand"}}},
};

// Tags of DataTransfer.
const std::map<std::uint16_t, std::string> dataTransferStateToString = {
    {0, "FileName"},
    {1, "SequenceNum"},
    {2, "Data"},
    {3, "LastChunk"},
};

// Named values of the states that have them.  PlayerControlFlags is a bit mask: one row
// per bit, keyed by the bit's value.
const std::map<std::uint16_t, ValueNames> stateAndValueToString = {
    // FirmwareState
    {0x0002,
     {{0, "Idle"},
      {1, "FlasherMode"},
      {2, "Downloading"},
      {3, "Finished"},
      {4, "Failed"},
      {5, "Application"}}},
    // PowerState
    {0x0003, {{5, "Booting"}, {10, "Online"}, {20, "Standby"}, {30, "Offline"}, {40, "Reboot"}}},
    // PlayerControl
    {0x0004,
     {{0, "Pause"}, {1, "Stop"}, {2, "Next"}, {3, "Previous"}, {4, "Like"}, {5, "Dislike"}}},
    // PlayerPlayStatus
    {0x000B, {{0, "Stopped"}, {1, "Transitioning"}, {2, "Playing"}, {3, "Paused"}}},
    // AudioSourceID
    {0x0015,
     {{0, "Unknown"},
      {1, "Airable"},
      {2, "Multiroom"},
      {3, "Files"},
      {4, "Storage"},
      {6, "VTuner"},
      {9, "TuneIn"},
      {10, "UPnP"},
      {11, "QPlay"},
      {12, "Bluetooth"},
      {13, "AirPlay"},
      {14, "Cdda"},
      {15, "Spotify"},
      {16, "GoogleCast"},
      {17, "AirableRadios"},
      {18, "AirablePodcasts"},
      {19, "Napster"},
      {20, "Qobuz"},
      {21, "Deezer"},
      {22, "Tidal"},
      {23, "Roon"},
      {24, "AUX"},
      {25, "AVS"},
      {26, "AmazonMusic"},
      {28, "BluetoothHandsfree"},
      {29, "DAB"},
      {30, "FM"},
      {31, "SPDIF"},
      {32, "UsbAudio"},
      {33, "Pandora"},
      {34, "TencentXiaowei"},
      {35, "HDMI"},
      {36, "Dante"},
      {37, "HighresAudio"},
      {50, "QobuzConnect"}}},
    // NetworkState
    {0x001E, {{0, "NotConnected"}, {1, "Connected"}, {2, "Connecting"}, {3, "Error"}}},
    // NetworkType
    {0x001F, {{0, "Unknown"}, {1, "Ethernet"}, {2, "WiFi"}, {3, "SoftAP"}}},
    // SystemUpState
    {0x0020, {{1, "UP"}}},
    // GoogleVoiceAssistantState
    {0x0021,
     {{0, "Unknown"},
      {1, "Idle"},
      {2, "HotwordListening"},
      {3, "HotwordTimeout"},
      {4, "Thinking"},
      {5, "Responding"},
      {6, "NoResponse"},
      {7, "Cancelled"}}},
    // BluetoothDiscoveryState
    {0x0023, {{0, "Off"}, {1, "DiscoverablePairable"}}},
    // BluetoothConnectionState
    {0x0024, {{0, "Disconnected"}, {1, "Connected"}}},
    // AlexaVoiceServiceState
    {0x0025,
     {{0, "NotAvailable"},
      {1, "NoNetwork"},
      {2, "LoginRequired"},
      {3, "Okay"},
      {4, "UnrecoverrableError"}}},
    // PlayerControlFlags
    {0x0026,
     {{0x001, "Pause"},
      {0x002, "Stop"},
      {0x004, "Next"},
      {0x008, "Previous"},
      {0x010, "Like"},
      {0x020, "Dislike"},
      {0x040, "Shuffle"},
      {0x080, "RepeatOne"},
      {0x100, "RepeatAll"},
      {0x200, "SeekTime"},
      {0x400, "SeekTrack"},
      {0x800, "SeekBytes"}}},
    // AlexaAssistantState
    {0x0029,
     {{0, "Idle"},
      {1, "Listening"},
      {2, "Expecting"},
      {3, "Thinking"},
      {4, "Speaking"},
      {5, "Finished"}}},
    // AlexaCallState
    {0x0030,
     {{0, "None"},
      {1, "Connecting"},
      {2, "InboundRinging"},
      {3, "CallConnected"},
      {4, "CallDisconnected"}}},
};

// It must hold only states that have a row in stateAndValueToString, because their bits are named
// from that row. Its one entry, 0x0026 (PlayerControlFlags), has twelve single-bit rows there,
// from 0x001 to 0x800. Example: value 0x005 sets bits 0x001 and 0x004, which match "Pause" and
// "Next". messageIdToTagMap does not copy this set, so the bit-mask rule lives here alone.
const std::set<std::uint16_t> stateBitFlag = {0x0026};

// Each row holds its own copies, so no row shares storage with the tables above.
const std::map<MessageId, ValueMessageParsing> messageIdToTagMap = {
    {SetStateMessage, {stateToString, stateAndValueToString}},
    {StateChangedMessage, {stateToString, stateAndValueToString}},
    {InputEventMessage, {buttonStateToString, {}}},
    {DataTransfer, {dataTransferStateToString, {}}},
    {TcpTunnelingMessage, {tcpTunnelingStateToString, tcpTunnelingStateAndValueToString}},
    {SetStateResponseMessage, {stateToString, stateAndValueToString}},
    {GetStateResponseMessage, {stateToString, stateAndValueToString}},
    {TcpTunnelingResponseMessage, {tcpTunnelingStateToString, tcpTunnelingStateAndValueToString}},
};

// Keys are the LedApiCmd values 0 and 1. No row of messageIdToTagMap copies this table, and
// SetLedApi has no row there.
const std::map<LedApiCmd, std::string> ledApiCmdToString = {
    {LED_SetPalette, "LED_SetPalette"},
    {LED_SetPattern, "LED_SetPattern"},
};

// Nine keys, named exactly as their enumerators. Each key listed in integerProperties below also
// has a row here.
const std::map<DeviceProperties, std::string> propertyToString = {
    {DevicePath, "DevicePath"},
    {IrqGpio, "IrqGpio"},
    {I2cSlaveAddress, "I2cSlaveAddress"},
    {SpiParam, "SpiParam"},
    {AckTimeoutMs, "AckTimeoutMs"},
    {UartParam, "UartParam"},
    {UartMode, "UartMode"},
    {UartOption, "UartOption"},
    {MaxPacketSize, "MaxPacketSize"},
};

// Seven of the nine property keys. DevicePath and UartMode are the two left out, so their values
// are not read as integers.
const std::set<DeviceProperties> integerProperties = {
    IrqGpio, I2cSlaveAddress, SpiParam, AckTimeoutMs, UartParam, UartOption, MaxPacketSize,
};

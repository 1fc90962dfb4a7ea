// The earlier players and reference designs on the same controller family
// whose installations the installer helper finds and removes: one row per
// product, in the order FindLegacyPlayers tries them, and the display-name
// substitutions. Data of the installation, kept apart from the code that
// reads it. The makers and products are fictional.
#include "installhelper/legacy_players.h"

namespace setupaid {

// uninstall key, device class, SCSI vendor, product
const LegacyPlayer kLegacyPlayerTable[kLegacyPlayerCount] = {
    {"{D104EF74-81AA-48C6-8F55-A985E5E91A7D}", "{580D4EF6-6A6A-4314-8458-8DF54A74AEB5}", "QUILLONX", "QX-MP3"},
    {"{5D23A3E1-AC72-4679-A73C-EB3F17AC5B68}", "{744F3510-06F2-49A5-B778-FCB7A3DCEB31}", "QUILLONX", "QX-200"},
    {"{C985122D-2257-4143-BA8C-2F5EB911C82B}", "{3FD91FC1-489A-43B0-B8C7-B837CEFC3058}", "BREVIMAR", "BV-200"},
    {"{BF4566AD-A488-4FDC-A1A3-4C72B3D7F59A}", "{52ED3199-B34A-417F-9F23-2962797E0AC3}", "BREVIMAR", "BV-300"},
    {"{AF0F98F6-699C-40E1-A427-A89F765EF659}", "{83D4A20E-694A-419B-98BF-A0C076925769}", "TESSARYN", "TS3"},
    {"{8E8F773C-F6DE-4BCD-975E-5A5B379D099B}", "{E6EF0B18-0C49-454B-99EF-4F8FABDBCE0F}", "TESSARYN", "TS5"},
    {"{08BD8792-9359-41FF-864D-9FBA73010B08}", "{6F8EC8FF-168B-4BFF-BB59-FFD18B345715}", "MORNELLE", "MN-Pocket"},
    {"{5E5D8E74-5246-45EA-966B-A77FC385B934}", "{3967BCD9-738F-4369-BD2F-19B737F7069A}", "MORNELLE", "MN-Clip"},
    {"{573F4E22-24EE-4B16-82C1-892BF4940E99}", "{E54BCC9E-FB4A-4BA3-9F3B-78E674179B49}", "VANTORIC", "VT-Sonic"},
    {"{0FC36758-DA68-4F00-A568-3DA298B997EE}", "{A4684FD0-7FDB-43D2-B1FB-8ED04FE33C08}", "VANTORIC", "VT-Sonic2"},
    {"{FE0A8035-11F4-4385-A8A6-1C7FC38DBAA9}", "{18F18EDD-56EA-479F-947A-3EBEA6C252FD}", "SALDECKO", "SD-Tune"},
    {"{E51E170F-3DD0-4D60-83DD-A6C3D7CB8A0A}", "{003BF1DA-B0CE-47DB-940C-4254B1820F36}", "SALDECKO", "SD-Tune2"},
    {"{DD6B0C0A-A655-4ED1-BF7E-FAAC55F465BC}", "{28AB68D4-D897-4A0A-9A65-F3AD28BE3FB0}", "ORRIVANE", "OR-Wave"},
    {"{E2D1124D-0B73-4A3F-931C-891950306D2D}", "{C0C83ED8-B7C3-4494-98FC-532509B411BB}", "ORRIVANE", "OR-Wave2"},
    {"{2F2FE764-C442-431C-AAE1-50D89A52B927}", "{59BF04A2-485C-4E07-B359-7AE845ECBB9C}", "PELLUCAR", "PL-Bead"},
    {"{FB04C0E6-402C-4832-A686-FBD4F5778628}", "{3AD7E2D0-8175-4B08-BE0A-49EE45AAAFB4}", "PELLUCAR", "PL-Bead2"},
    {"{58DC4A2D-C3DB-405E-BE0C-0910C78D8690}", "{C4C05F77-321D-4315-91CF-3928E04330F0}", "ZINTHARO", "ZN-One"},
    {"{622DFBF8-5023-4B98-A38E-5AA6949C4565}", "{525AF170-A16C-4769-A0ED-366F4E8BC8AE}", "ZINTHARO", "ZN-Two"},
    {"{3BAA3BC2-71F5-4859-95D7-B03842EEBB98}", "{23E6516F-0107-4E2D-B8DD-789CBCB2F6A8}", "LUMBRINE", "LB-Muse"},
    {"{5096BB77-E58B-46B8-8595-5E42D4F26676}", "{D2EC2338-9E37-4469-A945-4A40CBC8841A}", "LUMBRINE", "LB-Muse2"},
    {"{EB01A93F-6D4D-4459-BB25-D1FF1E7E1A29}", "{F49BB527-F330-4050-8607-B2F544BF2D44}", "CADROVEL", "CV-Jog"},
    {"{8072064D-FAA6-4A81-874D-FFDBA8E6DC80}", "{85FCBB20-1B6A-435C-B29B-2D9AA266DCCE}", "CADROVEL", "CV-Jog2"},
    {"{87463AE4-7455-4036-A56B-CF13C55CAA63}", "{1C3402BD-113F-4168-BE63-CF882E72D151}", "FENNIMOR", "FM-Drop"},
    {"{31065ED1-B17D-4D45-921F-D5A418494D88}", "{3BDFE2B8-5CB0-4ADB-9A9B-B2BEC47F0167}", "FENNIMOR", "FM-Drop2"},
    {"{1173DA27-7D92-4337-88E3-51640BFB37EF}", "{A71BEBFE-8705-4BE6-98F5-3AB5C6E33B22}", "GLASTREL", "GL-Nano"},
    {"{F8BA4C3F-C8E2-402A-BE12-8C88685EDBC8}", "{6DDD2E19-9153-4665-9E93-041F900A75FA}", "GLASTREL", "GL-Nano2"},
    {"{F22DCFB6-F96F-47B9-A0A4-424DCD16A044}", "{99D433EE-40E3-425A-8DD7-A90FDFF08187}", "HOVANTIX", "HX-Beat"},
    {"{0872507A-0C5B-460A-8236-88410F330222}", "{F6A7D7BA-F1EC-4B59-B8ED-22369C29C625}", "HOVANTIX", "HX-Beat2"},
    {"{E7045C11-B317-404E-8999-A847B580604B}", "{86BFCBEA-5A4B-4E3F-9E2D-F84F4128760E}", "IRIDUNE ", "ID-Chime"},
    {"{4EA1A94E-4092-49A1-94FD-5A9E86A3D67F}", "{24D9EB1A-9462-42C4-8453-997EC94A3D59}", "IRIDUNE ", "ID-Chime2"},
    {"{3B4B764A-33EB-4612-9BB0-34A997668ECD}", "{6846F8D2-F7C3-44F5-9C22-306CC0628FDB}", "JASTROVA", "JV-Pulse"},
    {"{5B492E2A-9285-44C4-8506-0EAF3A37EDEE}", "{7D9C5699-191B-4E5E-BC4A-EE2D1DF26D93}", "JASTROVA", "JV-Pulse2"},
    {"{5801E3B3-99A8-4CE8-9622-274A784067C6}", "{F256E02A-0ED7-4917-A631-1BAA5B235C2E}", "KORVELLE", "KV-Echo"},
    {"{356306E4-FE35-4B8D-BF6D-E34B6DC15B7D}", "{E9C153D0-F1AA-41EF-8E1D-145EF8134EC6}", "KORVELLE", "KV-Echo2"},
    {"{8313CE3A-F6CE-42D6-B0C6-B59298117C55}", "{3AECFD34-C634-4832-ACDD-24CB598245C7}", "NUBRANO ", "NB-Swing"},
    {"00000000-0000-0000-0000-000000000000", "{F53931C4-AD28-47A0-930C-AC9A5131502F}", "DROX    ", "DXREF2600"},
    {"00000000-0000-0000-0000-000000000000", "{9048C621-B7DB-4FE6-BFEE-E098BF640D19}", "DROX    ", "DXREF2610"},
    {"00000000-0000-0000-0000-000000000000", "{FB756723-F3C4-4C0F-89EE-E60F68D71BD8}", "DROX    ", "DXEVAL26"},
};

// The display name each row's installation writes under its uninstall key.
// Not read by the helper (it reads the registry); the labs use it to lay out
// an earlier player's installation.
const char* const kLegacyDisplayNames[kLegacyPlayerCount] = {
    "Quillonex QX-MP3",  "Quillonex QX-200",   "Brevimar BV-200",   "Brevimar BV-300",   "Tessaryn TS3",
    "Tessaryn TS5",      "Mornelle MN-Pocket", "Mornelle MN-Clip",  "Vantoric VT-Sonic", "Vantoric VT-Sonic2",
    "Saldecko SD-Tune",  "Saldecko SD-Tune2",  "Orrivane OR-Wave",  "Orrivane OR-Wave2", "Pellucar PL-Bead",
    "Pellucar PL-Bead2", "Zintharo ZN-One",    "Zintharo ZN-Two",   "Lumbrine LB-Muse",  "Lumbrine LB-Muse2",
    "Cadrovel CV-Jog",   "Cadrovel CV-Jog2",   "Fennimor FM-Drop",  "Fennimor FM-Drop2", "Glastrel GL-Nano",
    "Glastrel GL-Nano2", "Hovantix HX-Beat",   "Hovantix HX-Beat2", "Iridune ID-Chime",  "Iridune ID-Chime2",
    "Jastrova JV-Pulse", "Jastrova JV-Pulse2", "Korvelle KV-Echo",  "Korvelle KV-Echo2", "Nubrano NB-Swing",
    "Drox DXREF2600",    "Drox DXREF2610",     "Drox DXEVAL26",
};

const DisplayNameSubstitution kDisplayNameSubstitutions[kSubstitutionCount] = {
    // Its keys are kept under the short name: mapped back before they are located.
    {"Brevimar BV-200", "Brevimar BV-200 Digital Audio Player", true, {nullptr, nullptr}},
    // Its keys are kept under the full name; it owns two more keys under SOFTWARE.
    {"Tessaryn TS3", "Tessaryn TS3 Music Manager", false, {"TessarynMedia", "TessarynSync"}},
};

}  // namespace setupaid

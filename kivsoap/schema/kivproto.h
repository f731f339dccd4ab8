/*
 * The management protocol between the gateways, the proxy and the
 * configuration server: its 54 records, its SOAP-ENV records and its 33
 * operations, declared twice.  soapcpp2 turns this file into the protocol
 * code of the build tree (soapStub.h, soapH.h, soapC.cpp, soapClient.cpp,
 * soapServer.cpp); nothing generated is edited or kept in the tree.
 *
 * Names are the wire names: "qmx__x" is the element "qmx:x".  Members are
 * declared in the order in which they are written.  Every integer member is
 * an xsd__int and every string member an xsd__string: both are custom types
 * (kivsoap/proto_types.cc) so that empty, self-closed and nil elements read
 * and write the way every peer of this protocol expects, which is not the
 * runtime's own way.
 *
 * The host "kiv-config.invalid" below is a placeholder: the namespace table
 * (kivsoap/proto_ns.cc) replaces the protocol URI at run time with one on
 * the configuration server's host.  The placeholder must stay equal to
 * KIVSOAP_PLACEHOLDER_HOST of kivsoap/proto.h.
 */

//gsoap qmx schema namespace: http://kiv-config.invalid/ZEB1
//gsoap qmx schema elementForm: qualified
//gsoap qmx schema attributeForm: unqualified
//gsoap qmx service name: KIVService
//gsoap qmx service style: document
//gsoap qmx service encoding: literal
//gsoap qmx service location: http://kiv-config.invalid/zeb1/KIVService.asmx

/* ---- value types (custom serialisers) ---------------------------------- */

/* 32-bit signed integer: decimal text, blanks around it ignored, empty or
 * self-closed reads 0, anything else that is no number is a type mismatch */
extern typedef int xsd__int;

/* text of any length, or absent (null): absent is not written, empty is a
 * start tag and its end tag; a self-closed element reads absent, an element
 * with both tags reads its text, whatever xsi:nil says */
extern typedef char *xsd__string;

/* the text of a SOAP 1.2 fault reason: read from the element's own text, or
 * from its first SOAP-ENV:Text child as other SOAP 1.2 stacks write it */
extern typedef char *reason_text;

/* reference to the result record of KivStartVer11: read with the expected
 * type "qmx:KivStartResponseVer11", an absent reference is not written */
extern typedef struct qmx__KivStartResponseVer11 *qmx__KivStartResponseVer11Ref;

/* ---- SOAP-ENV records -------------------------------------------------- */

struct SOAP_ENV__Header {
};

struct SOAP_ENV__Code {
    _QName SOAP_ENV__Value;
    struct SOAP_ENV__Code *SOAP_ENV__Subcode;
};

struct SOAP_ENV__Detail {
    int __type;  /* type number of fault, 0 for none; never written */
    void *fault; /* typed value, written as the element "fault" */
    _XML __any;  /* raw content, written unchanged */
};

/* the runtime insists on this record and its Text member; reason_text
 * writes that member as SOAP-ENV:Text with xml:lang="en" and reads it from
 * such a child or from text directly inside SOAP-ENV:Reason */
struct SOAP_ENV__Reason {
    reason_text SOAP_ENV__Text;
};

struct SOAP_ENV__Fault {
    _QName faultcode;                         /* SOAP 1.1 */
    xsd__string faultstring;                  /* SOAP 1.1 */
    xsd__string faultactor;                   /* SOAP 1.1 */
    struct SOAP_ENV__Detail *detail;          /* SOAP 1.1 */
    struct SOAP_ENV__Code *SOAP_ENV__Code;    /* SOAP 1.2 */
    struct SOAP_ENV__Reason *SOAP_ENV__Reason; /* SOAP 1.2 */
    xsd__string SOAP_ENV__Node;               /* SOAP 1.2 */
    xsd__string SOAP_ENV__Role;               /* SOAP 1.2 */
    struct SOAP_ENV__Detail *SOAP_ENV__Detail; /* SOAP 1.2 */
};

/* ---- configuration requests -------------------------------------------- */

struct qmx__KivConfigVer1 {
    xsd__string qmx__guid;
    xsd__int qmx__configVersion;
    xsd__string qmx__networkName;
    xsd__string qmx__whiteMacs;
    xsd__string qmx__blackMacs;
    xsd__string qmx__sites;
    xsd__string qmx__userCmd;
    xsd__string qmx__userCmdIp;
    xsd__int qmx__helloInterval;
    xsd__string qmx__eupSite;
    xsd__int qmx__flags;
};

struct qmx__KivConfigVer13 {
    xsd__string qmx__guid;
    xsd__int qmx__configVersion;
    xsd__string qmx__networkName;
    xsd__string qmx__whiteMacs;
    xsd__string qmx__blackMacs;
    xsd__string qmx__sites;
    xsd__string qmx__userCmd;
    xsd__string qmx__userCmdIp;
    xsd__int qmx__helloInterval;
    xsd__string qmx__eupSite;
    xsd__int qmx__flags;
    xsd__int qmx__idleTimeout;
};

struct qmx__KivConfigVer14 {
    xsd__string qmx__guid;
    xsd__int qmx__configVersion;
    xsd__string qmx__networkName;
    xsd__string qmx__whiteMacs;
    xsd__string qmx__blackMacs;
    xsd__string qmx__sites;
    xsd__string qmx__userCmd;
    xsd__string qmx__userCmdIp;
    xsd__int qmx__helloInterval;
    xsd__string qmx__eupSite;
    xsd__int qmx__flags;
    xsd__int qmx__idleTimeout;
    xsd__string qmx__whiteIPRanges;
    xsd__string qmx__blackIPRanges;
    xsd__string qmx__whitePorts;
    xsd__string qmx__altGatewayProxy;
    xsd__int qmx__altGatewayProxyPort;
    xsd__string qmx__blackSites;
    xsd__int qmx__gracePeriod;
    xsd__int qmx__defaultUp;
    xsd__int qmx__defaultDown;
};

/* ---- session, user and action requests --------------------------------- */

struct qmx__KivNewSession {
    xsd__string qmx__guid;
    xsd__string qmx__macAddr;
    xsd__string qmx__ipAddr;
    xsd__string qmx__userName;
    xsd__int qmx__timeOut;
    xsd__int qmx__bwUp;
    xsd__int qmx__bwDown;
};

struct qmx__KivNewSessionVer14 {
    xsd__string qmx__guid;
    xsd__string qmx__macAddr;
    xsd__string qmx__ipAddr;
    xsd__string qmx__userName;
    xsd__int qmx__timeOut;
    xsd__int qmx__bwUp;
    xsd__int qmx__bwDown;
    xsd__int qmx__upAlloc;
    xsd__int qmx__downAlloc;
    xsd__int qmx__upUsed;
    xsd__int qmx__downUsed;
    xsd__int qmx__flags;
};

struct qmx__KivGetUsers {
    xsd__string qmx__guid;
};

struct qmx__KivGetUsersVer14 {
    xsd__string qmx__guid;
    xsd__string qmx__macAddr;
    xsd__string qmx__ipAddr;
};

struct qmx__KivGetNumUsers {
    xsd__string qmx__guid;
};

/* in the action records every member after opcode is a ';'-joined list */
struct qmx__KivAction {
    xsd__string qmx__guid;
    xsd__int qmx__opcode;
    xsd__string qmx__macAddr;
    xsd__string qmx__bwUp;
    xsd__string qmx__bwDown;
};

struct qmx__KivAction13 {
    xsd__string qmx__guid;
    xsd__int qmx__opcode;
    xsd__string qmx__macAddr;
    xsd__string qmx__ipAddr;
    xsd__string qmx__bwUp;
    xsd__string qmx__bwDown;
};

struct qmx__KivActionVer14 {
    xsd__string qmx__guid;
    xsd__int qmx__opcode;
    xsd__string qmx__macAddr;
    xsd__string qmx__ipAddr;
    xsd__string qmx__bwUp;
    xsd__string qmx__bwDown;
    xsd__string qmx__upAlloc;
    xsd__string qmx__downAlloc;
};

/* ---- requests that the gateway sends ----------------------------------- */

struct qmx__KivStart {
    xsd__string qmx__guid;
    xsd__int qmx__kivVersion;
    xsd__string qmx__machineType;
    xsd__int qmx__webPort;
};

struct qmx__KivStartVer11 {
    xsd__string qmx__guid;
    xsd__int qmx__kivVersion;
    xsd__string qmx__machineType;
    xsd__int qmx__webPort;
    xsd__int qmx__adaptersNum;
    xsd__string qmx__adapters;
};

struct qmx__KivStop {
    xsd__string qmx__guid;
};

struct qmx__KivHello {
    xsd__string qmx__guid;
    xsd__int qmx__currentConfigVersion;
    xsd__int qmx__helloInterval;
};

struct qmx__KivHelloVer11 {
    xsd__string qmx__guid;
    xsd__int qmx__currentConfigVersion;
    xsd__int qmx__helloInterval;
    xsd__int qmx__state;
};

struct qmx__KivHelloVer14 {
    xsd__string qmx__guid;
    xsd__int qmx__currentConfigVersion;
    xsd__int qmx__helloInterval;
    xsd__int qmx__state;
    xsd__string qmx__userNames;
    xsd__string qmx__macAddr;
    xsd__string qmx__ipAddr;
    xsd__string qmx__upUsed;
    xsd__string qmx__downUsed;
};

/* ---- requests of the proxy relay, log request -------------------------- */

struct qmx__PxKivStart {
    xsd__string qmx__guid;
    xsd__string qmx__clientIp;
    xsd__int qmx__webPort;
};

struct qmx__KivGetInfo {
    xsd__int qmx__flags;
};

struct qmx__KivAlive {
    xsd__int qmx__flags;
};

struct qmx__KivLog {
    xsd__string qmx__guid;
    xsd__int qmx__opcode;
    xsd__int qmx__position;
    xsd__int qmx__numRecords;
};

/* ---- proxied requests: the plain request whole, then the gateway's
 * connection at the proxy ------------------------------------------------- */

struct qmx__PxKivConfigVer1 {
    struct qmx__KivConfigVer1 qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivConfigVer13 {
    struct qmx__KivConfigVer13 qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivConfigVer14 {
    struct qmx__KivConfigVer14 qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivNewSession {
    struct qmx__KivNewSession qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivNewSessionVer14 {
    struct qmx__KivNewSessionVer14 qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivGetUsers {
    struct qmx__KivGetUsers qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivGetUsersVer14 {
    struct qmx__KivGetUsersVer14 qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivGetNumUsers {
    struct qmx__KivGetNumUsers qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivAction {
    struct qmx__KivAction qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivAction13 {
    struct qmx__KivAction13 qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivActionVer14 {
    struct qmx__KivActionVer14 qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

struct qmx__PxKivLog {
    struct qmx__KivLog qmx__innerStruct;
    xsd__string qmx__clientAddr;
    xsd__int qmx__clientPort;
};

/* ---- responses with a single result ------------------------------------ */

struct qmx__KivConfigVer1Response {
    xsd__int qmx__KivConfigVer1Result;
};

struct qmx__KivConfigVer13Response {
    xsd__int qmx__KivConfigVer13Result;
};

struct qmx__KivConfigVer14Response {
    xsd__int qmx__KivConfigVer14Result;
};

struct qmx__KivNewSessionResponse {
    xsd__int qmx__KivNewSessionResult;
};

struct qmx__KivNewSessionVer14Response {
    xsd__int qmx__KivNewSessionVer14Result;
};

struct qmx__KivActionResponse {
    xsd__int qmx__KivActionResult;
};

struct qmx__KivAction13Response {
    xsd__int qmx__KivAction13Result;
};

struct qmx__KivActionVer14Response {
    xsd__int qmx__KivActionVer14Result;
};

struct qmx__KivStartResponse {
    xsd__int qmx__KivStartResult;
};

struct qmx__KivStopResponse {
    xsd__int qmx__KivStopResult;
};

struct qmx__KivHelloResponse {
    xsd__int qmx__KivHelloResult;
};

struct qmx__KivHelloVer11Response {
    xsd__int qmx__KivHelloVer11Result;
};

struct qmx__KivHelloVer14Response {
    xsd__int qmx__KivHelloVer14Result;
};

struct qmx__KivAliveResponse {
    xsd__int qmx__KivAliveResult;
};

/* ---- other responses --------------------------------------------------- */

/* the count comes before the result */
struct qmx__KivGetNumUsersResponse {
    xsd__int qmx__numUsers;
    xsd__int qmx__KivGetNumUsersResult;
};

struct qmx__KivGetUsersResponse {
    xsd__string qmx__macAddr;
    xsd__string qmx__ipAddr;
    xsd__string qmx__totalTime;
    xsd__string qmx__userName;
    xsd__string qmx__bwUp;
    xsd__string qmx__bwDown;
    xsd__int qmx__KivGetUsersResult;
};

/* flags is a list here, and the result member has no Ver14 in its name */
struct qmx__KivGetUsersVer14Response {
    xsd__string qmx__macAddr;
    xsd__string qmx__ipAddr;
    xsd__string qmx__totalTime;
    xsd__string qmx__userName;
    xsd__string qmx__bwUp;
    xsd__string qmx__bwDown;
    xsd__string qmx__upAlloc;
    xsd__string qmx__downAlloc;
    xsd__string qmx__upUsed;
    xsd__string qmx__downUsed;
    xsd__string qmx__flags;
    xsd__int qmx__KivGetUsersResult;
};

struct qmx__KivLogResponse {
    xsd__string qmx__logRecords;
    xsd__int qmx__logPosition;
    xsd__int qmx__KivLogResult;
};

struct qmx__KivGetInfoResponse {
    xsd__string qmx__info;
    xsd__int qmx__KivGetInfoResult;
};

/* the result member is KivStartResult, as in KivStartResponse */
struct qmx__KivStartResponseVer11 {
    xsd__string qmx__proxyIp;
    xsd__int qmx__proxyPort;
    xsd__int qmx__proxyServeTimeout;
    xsd__int qmx__KivStartResult;
};

struct qmx__KivStartVer11Response {
    qmx__KivStartResponseVer11Ref qmx__KivStartVer11Result;
};

/* ---- operations --------------------------------------------------------
 * Document style, literal encoding.  The request parameter's name is the
 * request element, the response parameter's name the response element; the
 * two differ from the record names where the protocol has it so (the "t" of
 * KivConfigVer1tResponse, KivNewSessionResponseVer14, KivActioVern14).
 *
 * Group 1 is what the client stubs write and what the dispatcher tests
 * first.  Group 2 repeats it in the same order under a trailing "_" (which
 * the XML names drop) and differs only in row 21, whose request element is
 * KivActionVer14 there: so a gateway takes that request under both names.
 * The handler of a group-2 operation passes straight on to its group-1 twin.
 */
/* group 1 */
//gsoap qmx service method-action: KivConfigVer1 http://kiv-config.invalid/ZEB1/KivConfigVer1
int __qmx__KivConfigVer1(struct qmx__KivConfigVer1 *qmx__KivConfigVer1,
                         struct qmx__KivConfigVer1Response *qmx__KivConfigVer1tResponse);
//gsoap qmx service method-action: PxKivConfigVer1 http://kiv-config.invalid/ZEB1/PxKivConfigVer1
int __qmx__PxKivConfigVer1(struct qmx__PxKivConfigVer1 *qmx__PxKivConfigVer1,
                           struct qmx__KivConfigVer1Response *qmx__PxKivConfigVer1tResponse);
//gsoap qmx service method-action: KivConfigVer13 http://kiv-config.invalid/ZEB1/KivConfigVer13
int __qmx__KivConfigVer13(struct qmx__KivConfigVer13 *qmx__KivConfigVer13,
                          struct qmx__KivConfigVer13Response *qmx__KivConfigVer13Response);
//gsoap qmx service method-action: PxKivConfigVer13 http://kiv-config.invalid/ZEB1/PxKivConfigVer13
int __qmx__PxKivConfigVer13(struct qmx__PxKivConfigVer13 *qmx__PxKivConfigVer13,
                            struct qmx__KivConfigVer13Response *qmx__PxKivConfigVer13Response);
//gsoap qmx service method-action: KivConfigVer14 http://kiv-config.invalid/ZEB1/KivConfigVer14
int __qmx__KivConfigVer14(struct qmx__KivConfigVer14 *qmx__KivConfigVer14,
                          struct qmx__KivConfigVer14Response *qmx__KivConfigVer14Response);
//gsoap qmx service method-action: PxKivConfigVer14 http://kiv-config.invalid/ZEB1/PxKivConfigVer14
int __qmx__PxKivConfigVer14(struct qmx__PxKivConfigVer14 *qmx__PxKivConfigVer14,
                            struct qmx__KivConfigVer14Response *qmx__PxKivConfigVer14Response);
//gsoap qmx service method-action: KivNewSession http://kiv-config.invalid/ZEB1/KivNewSession
int __qmx__KivNewSession(struct qmx__KivNewSession *qmx__KivNewSession,
                         struct qmx__KivNewSessionResponse *qmx__KivNewSessiontResponse);
//gsoap qmx service method-action: PxKivNewSession http://kiv-config.invalid/ZEB1/PxKivNewSession
int __qmx__PxKivNewSession(struct qmx__PxKivNewSession *qmx__PxKivNewSession,
                           struct qmx__KivNewSessionResponse *qmx__PxKivNewSessiontResponse);
//gsoap qmx service method-action: KivNewSessionVer14 http://kiv-config.invalid/ZEB1/KivNewSessionVer14
int __qmx__KivNewSessionVer14(struct qmx__KivNewSessionVer14 *qmx__KivNewSessionVer14,
                              struct qmx__KivNewSessionVer14Response *qmx__KivNewSessionResponseVer14);
//gsoap qmx service method-action: PxKivNewSessionVer14 http://kiv-config.invalid/ZEB1/PxKivNewSessionVer14
int __qmx__PxKivNewSessionVer14(struct qmx__PxKivNewSessionVer14 *qmx__PxKivNewSessionVer14,
                                struct qmx__KivNewSessionVer14Response *qmx__PxKivNewSessionResponseVer14);
//gsoap qmx service method-action: KivGetUsers http://kiv-config.invalid/ZEB1/KivGetUsers
int __qmx__KivGetUsers(struct qmx__KivGetUsers *qmx__KivGetUsers,
                       struct qmx__KivGetUsersResponse *qmx__KivGetUsersResponse);
//gsoap qmx service method-action: PxKivGetUsers http://kiv-config.invalid/ZEB1/PxKivGetUsers
int __qmx__PxKivGetUsers(struct qmx__PxKivGetUsers *qmx__PxKivGetUsers,
                         struct qmx__KivGetUsersResponse *qmx__PxKivGetUsersResponse);
//gsoap qmx service method-action: KivGetUsersVer14 http://kiv-config.invalid/ZEB1/KivGetUsersVer14
int __qmx__KivGetUsersVer14(struct qmx__KivGetUsersVer14 *qmx__KivGetUsersVer14,
                            struct qmx__KivGetUsersVer14Response *qmx__KivGetUsersVer14Response);
//gsoap qmx service method-action: PxKivGetUsersVer14 http://kiv-config.invalid/ZEB1/PxKivGetUsersVer14
int __qmx__PxKivGetUsersVer14(struct qmx__PxKivGetUsersVer14 *qmx__PxKivGetUsersVer14,
                              struct qmx__KivGetUsersVer14Response *qmx__PxKivGetUsersVer14Response);
//gsoap qmx service method-action: KivGetNumUsers http://kiv-config.invalid/ZEB1/KivGetNumUsers
int __qmx__KivGetNumUsers(struct qmx__KivGetNumUsers *qmx__KivGetNumUsers,
                          struct qmx__KivGetNumUsersResponse *qmx__KivGetNumUsersResponse);
//gsoap qmx service method-action: PxKivGetNumUsers http://kiv-config.invalid/ZEB1/PxKivGetNumUsers
int __qmx__PxKivGetNumUsers(struct qmx__PxKivGetNumUsers *qmx__PxKivGetNumUsers,
                            struct qmx__KivGetNumUsersResponse *qmx__PxKivGetNumUsersResponse);
//gsoap qmx service method-action: KivAction http://kiv-config.invalid/ZEB1/KivAction
int __qmx__KivAction(struct qmx__KivAction *qmx__KivAction,
                     struct qmx__KivActionResponse *qmx__KivActionResponse);
//gsoap qmx service method-action: PxKivAction http://kiv-config.invalid/ZEB1/PxKivAction
int __qmx__PxKivAction(struct qmx__PxKivAction *qmx__PxKivAction,
                       struct qmx__KivActionResponse *qmx__PxKivActionResponse);
//gsoap qmx service method-action: KivAction13 http://kiv-config.invalid/ZEB1/KivAction13
int __qmx__KivAction13(struct qmx__KivAction13 *qmx__KivAction13,
                       struct qmx__KivAction13Response *qmx__KivAction13Response);
//gsoap qmx service method-action: PxKivAction13 http://kiv-config.invalid/ZEB1/PxKivAction13
int __qmx__PxKivAction13(struct qmx__PxKivAction13 *qmx__PxKivAction13,
                         struct qmx__KivAction13Response *qmx__PxKivAction13Response);
//gsoap qmx service method-action: KivActionVer14 http://kiv-config.invalid/ZEB1/KivActionVer14
int __qmx__KivActionVer14(struct qmx__KivActionVer14 *qmx__KivActioVern14,
                          struct qmx__KivActionVer14Response *qmx__KivActionVer14Response);
//gsoap qmx service method-action: PxKivActionVer14 http://kiv-config.invalid/ZEB1/PxKivActionVer14
int __qmx__PxKivActionVer14(struct qmx__PxKivActionVer14 *qmx__PxKivActionVer14,
                            struct qmx__KivActionVer14Response *qmx__PxKivActionVer14Response);
//gsoap qmx service method-action: KivLog http://kiv-config.invalid/ZEB1/KivLog
int __qmx__KivLog(struct qmx__KivLog *qmx__KivLog,
                  struct qmx__KivLogResponse *qmx__KivLogResponse);
//gsoap qmx service method-action: PxKivLog http://kiv-config.invalid/ZEB1/PxKivLog
int __qmx__PxKivLog(struct qmx__PxKivLog *qmx__PxKivLog,
                    struct qmx__KivLogResponse *qmx__PxKivLogResponse);
//gsoap qmx service method-action: PxKivStart http://kiv-config.invalid/ZEB1/PxKivStart
int __qmx__PxKivStart(struct qmx__PxKivStart *qmx__PxKivStart,
                      struct qmx__KivStartResponse *qmx__PxKivStartResponse);
//gsoap qmx service method-action: KivGetInfo http://kiv-config.invalid/ZEB1/KivGetInfo
int __qmx__KivGetInfo(struct qmx__KivGetInfo *qmx__KivGetInfo,
                      struct qmx__KivGetInfoResponse *qmx__KivGetInfoResponse);
//gsoap qmx service method-action: KivAlive http://kiv-config.invalid/ZEB1/KivAlive
int __qmx__KivAlive(struct qmx__KivAlive *qmx__KivAlive,
                    struct qmx__KivAliveResponse *qmx__KivAliveResponse);
//gsoap qmx service method-action: KivStart http://kiv-config.invalid/ZEB1/KivStart
int __qmx__KivStart(struct qmx__KivStart *qmx__KivStart,
                    struct qmx__KivStartResponse *qmx__KivStartResponse);
//gsoap qmx service method-action: KivStartVer11 http://kiv-config.invalid/ZEB1/KivStartVer11
int __qmx__KivStartVer11(struct qmx__KivStartVer11 *qmx__KivStartVer11,
                         struct qmx__KivStartVer11Response *qmx__KivStartVer11Response);
//gsoap qmx service method-action: KivStop http://kiv-config.invalid/ZEB1/KivStop
int __qmx__KivStop(struct qmx__KivStop *qmx__KivStop,
                   struct qmx__KivStopResponse *qmx__KivStopResponse);
//gsoap qmx service method-action: KivHello http://kiv-config.invalid/ZEB1/KivHello
int __qmx__KivHello(struct qmx__KivHello *qmx__KivHello,
                    struct qmx__KivHelloResponse *qmx__KivHelloResponse);
//gsoap qmx service method-action: KivHelloVer11 http://kiv-config.invalid/ZEB1/KivHelloVer11
int __qmx__KivHelloVer11(struct qmx__KivHelloVer11 *qmx__KivHelloVer11,
                         struct qmx__KivHelloVer11Response *qmx__KivHelloVer11Response);
//gsoap qmx service method-action: KivHelloVer14 http://kiv-config.invalid/ZEB1/KivHelloVer14
int __qmx__KivHelloVer14(struct qmx__KivHelloVer14 *qmx__KivHelloVer14,
                         struct qmx__KivHelloVer14Response *qmx__KivHelloVer14Response);

/* group 2 */
//gsoap qmx service method-action: KivConfigVer1_ http://kiv-config.invalid/ZEB1/KivConfigVer1
int __qmx__KivConfigVer1_(struct qmx__KivConfigVer1 *qmx__KivConfigVer1,
                          struct qmx__KivConfigVer1Response *qmx__KivConfigVer1tResponse);
//gsoap qmx service method-action: PxKivConfigVer1_ http://kiv-config.invalid/ZEB1/PxKivConfigVer1
int __qmx__PxKivConfigVer1_(struct qmx__PxKivConfigVer1 *qmx__PxKivConfigVer1,
                            struct qmx__KivConfigVer1Response *qmx__PxKivConfigVer1tResponse);
//gsoap qmx service method-action: KivConfigVer13_ http://kiv-config.invalid/ZEB1/KivConfigVer13
int __qmx__KivConfigVer13_(struct qmx__KivConfigVer13 *qmx__KivConfigVer13,
                           struct qmx__KivConfigVer13Response *qmx__KivConfigVer13Response);
//gsoap qmx service method-action: PxKivConfigVer13_ http://kiv-config.invalid/ZEB1/PxKivConfigVer13
int __qmx__PxKivConfigVer13_(struct qmx__PxKivConfigVer13 *qmx__PxKivConfigVer13,
                             struct qmx__KivConfigVer13Response *qmx__PxKivConfigVer13Response);
//gsoap qmx service method-action: KivConfigVer14_ http://kiv-config.invalid/ZEB1/KivConfigVer14
int __qmx__KivConfigVer14_(struct qmx__KivConfigVer14 *qmx__KivConfigVer14,
                           struct qmx__KivConfigVer14Response *qmx__KivConfigVer14Response);
//gsoap qmx service method-action: PxKivConfigVer14_ http://kiv-config.invalid/ZEB1/PxKivConfigVer14
int __qmx__PxKivConfigVer14_(struct qmx__PxKivConfigVer14 *qmx__PxKivConfigVer14,
                             struct qmx__KivConfigVer14Response *qmx__PxKivConfigVer14Response);
//gsoap qmx service method-action: KivNewSession_ http://kiv-config.invalid/ZEB1/KivNewSession
int __qmx__KivNewSession_(struct qmx__KivNewSession *qmx__KivNewSession,
                          struct qmx__KivNewSessionResponse *qmx__KivNewSessiontResponse);
//gsoap qmx service method-action: PxKivNewSession_ http://kiv-config.invalid/ZEB1/PxKivNewSession
int __qmx__PxKivNewSession_(struct qmx__PxKivNewSession *qmx__PxKivNewSession,
                            struct qmx__KivNewSessionResponse *qmx__PxKivNewSessiontResponse);
//gsoap qmx service method-action: KivNewSessionVer14_ http://kiv-config.invalid/ZEB1/KivNewSessionVer14
int __qmx__KivNewSessionVer14_(struct qmx__KivNewSessionVer14 *qmx__KivNewSessionVer14,
                               struct qmx__KivNewSessionVer14Response *qmx__KivNewSessionResponseVer14);
//gsoap qmx service method-action: PxKivNewSessionVer14_ http://kiv-config.invalid/ZEB1/PxKivNewSessionVer14
int __qmx__PxKivNewSessionVer14_(struct qmx__PxKivNewSessionVer14 *qmx__PxKivNewSessionVer14,
                                 struct qmx__KivNewSessionVer14Response *qmx__PxKivNewSessionResponseVer14);
//gsoap qmx service method-action: KivGetUsers_ http://kiv-config.invalid/ZEB1/KivGetUsers
int __qmx__KivGetUsers_(struct qmx__KivGetUsers *qmx__KivGetUsers,
                        struct qmx__KivGetUsersResponse *qmx__KivGetUsersResponse);
//gsoap qmx service method-action: PxKivGetUsers_ http://kiv-config.invalid/ZEB1/PxKivGetUsers
int __qmx__PxKivGetUsers_(struct qmx__PxKivGetUsers *qmx__PxKivGetUsers,
                          struct qmx__KivGetUsersResponse *qmx__PxKivGetUsersResponse);
//gsoap qmx service method-action: KivGetUsersVer14_ http://kiv-config.invalid/ZEB1/KivGetUsersVer14
int __qmx__KivGetUsersVer14_(struct qmx__KivGetUsersVer14 *qmx__KivGetUsersVer14,
                             struct qmx__KivGetUsersVer14Response *qmx__KivGetUsersVer14Response);
//gsoap qmx service method-action: PxKivGetUsersVer14_ http://kiv-config.invalid/ZEB1/PxKivGetUsersVer14
int __qmx__PxKivGetUsersVer14_(struct qmx__PxKivGetUsersVer14 *qmx__PxKivGetUsersVer14,
                               struct qmx__KivGetUsersVer14Response *qmx__PxKivGetUsersVer14Response);
//gsoap qmx service method-action: KivGetNumUsers_ http://kiv-config.invalid/ZEB1/KivGetNumUsers
int __qmx__KivGetNumUsers_(struct qmx__KivGetNumUsers *qmx__KivGetNumUsers,
                           struct qmx__KivGetNumUsersResponse *qmx__KivGetNumUsersResponse);
//gsoap qmx service method-action: PxKivGetNumUsers_ http://kiv-config.invalid/ZEB1/PxKivGetNumUsers
int __qmx__PxKivGetNumUsers_(struct qmx__PxKivGetNumUsers *qmx__PxKivGetNumUsers,
                             struct qmx__KivGetNumUsersResponse *qmx__PxKivGetNumUsersResponse);
//gsoap qmx service method-action: KivAction_ http://kiv-config.invalid/ZEB1/KivAction
int __qmx__KivAction_(struct qmx__KivAction *qmx__KivAction,
                      struct qmx__KivActionResponse *qmx__KivActionResponse);
//gsoap qmx service method-action: PxKivAction_ http://kiv-config.invalid/ZEB1/PxKivAction
int __qmx__PxKivAction_(struct qmx__PxKivAction *qmx__PxKivAction,
                        struct qmx__KivActionResponse *qmx__PxKivActionResponse);
//gsoap qmx service method-action: KivAction13_ http://kiv-config.invalid/ZEB1/KivAction13
int __qmx__KivAction13_(struct qmx__KivAction13 *qmx__KivAction13,
                        struct qmx__KivAction13Response *qmx__KivAction13Response);
//gsoap qmx service method-action: PxKivAction13_ http://kiv-config.invalid/ZEB1/PxKivAction13
int __qmx__PxKivAction13_(struct qmx__PxKivAction13 *qmx__PxKivAction13,
                          struct qmx__KivAction13Response *qmx__PxKivAction13Response);
//gsoap qmx service method-action: KivActionVer14_ http://kiv-config.invalid/ZEB1/KivActionVer14
int __qmx__KivActionVer14_(struct qmx__KivActionVer14 *qmx__KivActionVer14,
                           struct qmx__KivActionVer14Response *qmx__KivActionVer14Response);
//gsoap qmx service method-action: PxKivActionVer14_ http://kiv-config.invalid/ZEB1/PxKivActionVer14
int __qmx__PxKivActionVer14_(struct qmx__PxKivActionVer14 *qmx__PxKivActionVer14,
                             struct qmx__KivActionVer14Response *qmx__PxKivActionVer14Response);
//gsoap qmx service method-action: KivLog_ http://kiv-config.invalid/ZEB1/KivLog
int __qmx__KivLog_(struct qmx__KivLog *qmx__KivLog,
                   struct qmx__KivLogResponse *qmx__KivLogResponse);
//gsoap qmx service method-action: PxKivLog_ http://kiv-config.invalid/ZEB1/PxKivLog
int __qmx__PxKivLog_(struct qmx__PxKivLog *qmx__PxKivLog,
                     struct qmx__KivLogResponse *qmx__PxKivLogResponse);
//gsoap qmx service method-action: PxKivStart_ http://kiv-config.invalid/ZEB1/PxKivStart
int __qmx__PxKivStart_(struct qmx__PxKivStart *qmx__PxKivStart,
                       struct qmx__KivStartResponse *qmx__PxKivStartResponse);
//gsoap qmx service method-action: KivGetInfo_ http://kiv-config.invalid/ZEB1/KivGetInfo
int __qmx__KivGetInfo_(struct qmx__KivGetInfo *qmx__KivGetInfo,
                       struct qmx__KivGetInfoResponse *qmx__KivGetInfoResponse);
//gsoap qmx service method-action: KivAlive_ http://kiv-config.invalid/ZEB1/KivAlive
int __qmx__KivAlive_(struct qmx__KivAlive *qmx__KivAlive,
                     struct qmx__KivAliveResponse *qmx__KivAliveResponse);
//gsoap qmx service method-action: KivStart_ http://kiv-config.invalid/ZEB1/KivStart
int __qmx__KivStart_(struct qmx__KivStart *qmx__KivStart,
                     struct qmx__KivStartResponse *qmx__KivStartResponse);
//gsoap qmx service method-action: KivStartVer11_ http://kiv-config.invalid/ZEB1/KivStartVer11
int __qmx__KivStartVer11_(struct qmx__KivStartVer11 *qmx__KivStartVer11,
                          struct qmx__KivStartVer11Response *qmx__KivStartVer11Response);
//gsoap qmx service method-action: KivStop_ http://kiv-config.invalid/ZEB1/KivStop
int __qmx__KivStop_(struct qmx__KivStop *qmx__KivStop,
                    struct qmx__KivStopResponse *qmx__KivStopResponse);
//gsoap qmx service method-action: KivHello_ http://kiv-config.invalid/ZEB1/KivHello
int __qmx__KivHello_(struct qmx__KivHello *qmx__KivHello,
                     struct qmx__KivHelloResponse *qmx__KivHelloResponse);
//gsoap qmx service method-action: KivHelloVer11_ http://kiv-config.invalid/ZEB1/KivHelloVer11
int __qmx__KivHelloVer11_(struct qmx__KivHelloVer11 *qmx__KivHelloVer11,
                          struct qmx__KivHelloVer11Response *qmx__KivHelloVer11Response);
//gsoap qmx service method-action: KivHelloVer14_ http://kiv-config.invalid/ZEB1/KivHelloVer14
int __qmx__KivHelloVer14_(struct qmx__KivHelloVer14 *qmx__KivHelloVer14,
                          struct qmx__KivHelloVer14Response *qmx__KivHelloVer14Response);


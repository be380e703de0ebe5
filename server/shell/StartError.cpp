/*
 * Maps a start-up exit code to the text of the error box, shows the box and ends the process.
 */
#include "server/shell/StartError.h"

#include <cstdio>

#include "server/foundation/ErrorBox.h"
#include "server/foundation/ProcessExit.h"

namespace ostrel {

std::string startErrorText(int code) {
    switch (code) {
        case 1001:
        case 1002: return "잘못된 실행 인자입니다.";
        case 1011: return "설정 파일을 찾을 수 없습니다.\n\nconf/serv.conf 파일을 확인해주세요.";
        case 1012: return "설정 파일 형식이 올바르지 않습니다.\n\nconf/serv.conf 내용을 확인해주세요.";
        case 1104: return "필수 디렉토리를 생성할 수 없습니다.\n\n설치 경로의 쓰기 권한을 확인해주세요.";
        case 1302: return "서버 포트를 열 수 없습니다.\n\n포트가 이미 사용 중이거나 네트워크 오류입니다.";
        default: break;
    }
    // In UTF-8 the fixed text takes 53 bytes and an int at most 11, so the message fits with its
    // terminator.
    char buf[128];
    std::snprintf(buf, sizeof buf, "서버 시작에 실패했습니다.\n\n오류 코드: %d", code);
    return buf;
}

void showStartErrorAndExit(int code) {
    // Code 1 skips the box only because endProcess does not return.
    if (code == 1) endProcess(0);
    showErrorBox(kStartErrorCaption, startErrorText(code));
    endProcess(code);
}

}  // namespace ostrel

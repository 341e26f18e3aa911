// Reader of the HTTP/1.1-style messages on the push connection: judges
// whether received bytes hold a complete message, splits it into start line,
// header fields and body, and splits query strings into pairs. Texts are
// 8-bit and need no terminator. GUI thread only (one parser per push client).
#pragma once

#include <map>
#include <string>

#include "client/HttpBuffer.h"

// The largest "Content-Length" taken; a larger or negative one is refused.
constexpr int kMaxHttpContentLength = 16 * 1024 * 1024;

// -1 when the text starts with none of "GET ", "POST ", "HTTP/", or carries a
// negative or oversize length; 0 while the first message is incomplete;
// otherwise its total length (header plus content). A GET has no body.
int CheckHttpMessage(const char* text, int length, int* headerLength, int* contentLength);

// True when the text holds no single quote.
bool IsQuoteFree(const std::string& text);

class CHttpParamParser {
public:
    virtual ~CHttpParamParser() = default;

    // name=value pairs separated by "&"; the first of equal names wins, no
    // decoding is done. Always true.
    bool Parse(const char* text, int length);
    const std::map<std::string, std::string>& Params() const { return m_params; }

private:
    std::map<std::string, std::string> m_params;
};

class CHttpParser {
public:
    enum Kind { None = 0, Get = 1, Post = 2, Response = 3 };
    // What GetContent answers: 0 the query, else the body; 1 the query only;
    // 2 the body only.
    enum ContentMode { QueryOrBody = 0, QueryOnly = 1, BodyOnly = 2 };

    CHttpParser() = default;
    CHttpParser(const CHttpParser&) = delete;
    CHttpParser& operator=(const CHttpParser&) = delete;
    CHttpParser(const char* text, int length, int mode);
    virtual ~CHttpParser() = default;

    // -1 on a refused or malformed message (also one holding a single
    // quote), 0 while incomplete, else the total message length.
    int Parse(const char* text, int length, int mode);
    // Start line, header fields (of this message only) and body of the
    // message of total bytes; false without a CR LF.
    bool ParseHeaders(const char* text, int total);
    // Kind, target and query from the start line; false when it is shorter
    // than 10 characters or has no known method word followed by "HTTP".
    bool ParseStartLine();

    void SetContentMode(int mode) { m_contentMode = mode; }
    std::string GetContent() const;
    const std::string& GetTarget() const { return m_target; }
    int GetKind() const { return m_kind; }
    std::string GetHeader(const std::string& name) const;
    int GetContentLength() const { return m_contentLength; }
    const std::string& GetBody() const { return m_body; }
    const CHttpParamParser& GetParams() const { return m_params; }

private:
    bool MatchMethod(const char* word, int kind);

    std::map<std::string, std::string> m_headers;
    // The first line of the last message, cut where its parts end.
    CHttpBuffer m_startLine{32768};
    std::string m_body;
    bool m_hasBody = false;
    int m_contentLength = 0;
    int m_kind = None;
    // Where the target starts in the start line.
    size_t m_targetOffset = 0;
    std::string m_target;
    std::string m_query;
    bool m_hasQuery = false;
    CHttpParamParser m_params;
    int m_contentMode = QueryOrBody;
};

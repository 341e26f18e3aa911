<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>SWM::QSmartWndVideo</name>
    <message>
        <source>CharacterFont</source>
        <translation>Microsoft YaHei</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>connect failed</source>
        <translation> </translation>
    </message>
    <message>
        <source>authorization failed</source>
        <translation> </translation>
    </message>
    <message>
        <source>play ready</source>
        <translation> </translation>
    </message>
    <message>
        <source>play over</source>
        <translation>播放完成!</translation>
    </message>
    <message>
        <source>packet frame failed</source>
        <translation> </translation>
    </message>
    <message>
        <source>download failed</source>
        <translation>下载失败!</translation>
    </message>
    <message>
        <source>start download</source>
        <translation>努力加载中...</translation>
    </message>
    <message>
        <source>download end</source>
        <translation> </translation>
    </message>
    <message>
        <source>seek success</source>
        <translation> </translation>
    </message>
    <message>
        <source>seek failed</source>
        <translation> </translation>
    </message>
    <message>
        <source>pause</source>
        <translation> </translation>
    </message>
    <message>
        <source>resume</source>
        <translation> </translation>
    </message>
    <message>
        <source>video requesting...</source>
        <translation>努力加载中...</translation>
    </message>
</context>
</TS>

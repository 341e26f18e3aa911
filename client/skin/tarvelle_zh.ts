<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>QClientHost</name>
    <message>
        <source>提醒</source>
        <translation>提醒</translation>
    </message>
    <message>
        <source>网络不给力，请检查网络配置!</source>
        <translation>网络不给力，请检查网络配置!</translation>
    </message>
    <message>
        <source>确 定</source>
        <translation>确 定</translation>
    </message>
</context>
<context>
    <name>QWebDialog</name>
    <message>
        <source>QWebDialog</source>
        <translation>Tarvelle</translation>
    </message>
</context>
<context>
    <name>QMainFrame</name>
    <message>
        <source>Show</source>
        <translation>显示主界面</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>隐藏主界面</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <source>Open Directory</source>
        <translation>打开文件夹</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>保存</translation>
    </message>
</context>
</TS>

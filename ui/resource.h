// Resource ids of the Windows program: every string, menu, accelerator table, icon, dialog,
// menu command and dialog control is named here once and used by name in the resource script,
// the code and the tests.
#pragma once

// String table
#define IDS_TITLE 103
#define IDS_CLASS_NAME 109

// Menu and accelerator table of the main window (they share one id)
#define IDR_MAIN_MENU 109
#define IDR_ACCELERATORS 109

// Icon (also the id of the icon control in the About dialog)
#define IDI_TALVEX 131

// Menu commands
#define IDM_ABOUT 104
#define IDM_EXIT 105
#define IDM_CODEC 32771
#define IDM_COMPARE 32772

// Dialog 133: the start-up notice
#define IDD_NOTICE 133
#define IDC_NOTICE_READ 1007
#define IDC_NOTICE_IGNORE 1008

// Dialog 103: About
#define IDD_ABOUT 103

// Dialog 134: Compare
#define IDD_COMPARE 134
#define IDC_COMPARE_FIRST 1010
#define IDC_COMPARE_FIRST_BROWSE 1011
#define IDC_COMPARE_SECOND 1012
#define IDC_COMPARE_SECOND_BROWSE 1013

// Dialog 129: Compress/Restore
#define IDD_CODEC 129
#define IDC_CODEC_INPUT 1000
#define IDC_CODEC_BROWSE 1001
#define IDC_CODEC_OUTPUT 1002
#define IDC_CODEC_COMPRESS 1004
#define IDC_CODEC_RESTORE 1005
#define IDC_CODEC_DEPTH 1014

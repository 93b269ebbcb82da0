// The component library's light and dark themes: its stock themes with our brand, neutral,
// font, radius and shadow values, so its controls and our own surfaces share one accent.
import { webDarkTheme, webLightTheme, type Theme } from "@fluentui/react-components";

const fonts = {
  fontFamilyBase: '"Segoe UI Variable Text", "Microsoft YaHei UI", "Microsoft YaHei", "Noto Sans CJK SC", sans-serif',
  fontFamilyNumeric: 'Bahnschrift, "Segoe UI Variable Text", "Microsoft YaHei UI", "Noto Sans CJK SC", sans-serif',
  fontFamilyMonospace: '"Cascadia Mono", "SFMono-Regular", Consolas, "Noto Sans Mono CJK SC", monospace',
};
const radii = {
  borderRadiusSmall: "4px",
  borderRadiusMedium: "6px",
  borderRadiusLarge: "8px",
  borderRadiusXLarge: "10px",
  borderRadius2XLarge: "12px",
};

interface Palette {
  brandFg: string;
  brandFg2: string;
  brandLink: string;
  brandBg: string;
  brandBgHover: string;
  brandBgPressed: string;
  brandBgSelected: string;
  brandSoft: string;
  brandSoftHover: string;
  brandStroke1: string;
  brandStroke2: string;
  bg1: string;
  bg2: string;
  bg3: string;
  bg4: string;
  fg1: string;
  fg2: string;
  fg3: string;
  stroke1: string;
  stroke2: string;
  shadow4: string;
  shadow8: string;
  shadow16: string;
  shadow28: string;
}

function build(base: Theme, p: Palette): Theme {
  return {
    ...base,
    ...fonts,
    ...radii,
    colorBrandForeground1: p.brandFg,
    colorBrandForeground2: p.brandFg2,
    colorBrandForegroundLink: p.brandLink,
    colorBrandForegroundLinkHover: p.brandFg2,
    colorBrandForegroundLinkPressed: p.brandFg2,
    colorNeutralForeground2BrandHover: p.brandFg,
    colorNeutralForeground2BrandPressed: p.brandFg2,
    colorNeutralForeground2BrandSelected: p.brandFg,
    colorCompoundBrandForeground1: p.brandFg,
    colorCompoundBrandForeground1Hover: p.brandFg2,
    colorCompoundBrandForeground1Pressed: p.brandFg2,
    colorCompoundBrandBackground: p.brandBg,
    colorCompoundBrandBackgroundHover: p.brandBgHover,
    colorCompoundBrandBackgroundPressed: p.brandBgPressed,
    colorCompoundBrandStroke: p.brandStroke1,
    colorCompoundBrandStrokeHover: p.brandBgHover,
    colorCompoundBrandStrokePressed: p.brandBgPressed,
    colorBrandBackground: p.brandBg,
    colorBrandBackgroundStatic: p.brandBg,
    colorBrandBackgroundHover: p.brandBgHover,
    colorBrandBackgroundPressed: p.brandBgPressed,
    colorBrandBackgroundSelected: p.brandBgSelected,
    colorBrandBackground2: p.brandSoft,
    colorBrandBackground2Hover: p.brandSoftHover,
    colorBrandStroke1: p.brandStroke1,
    colorBrandStroke2: p.brandStroke2,
    colorNeutralBackground1: p.bg1,
    colorNeutralBackground2: p.bg2,
    colorNeutralBackground3: p.bg3,
    colorNeutralBackground4: p.bg4,
    colorNeutralForeground1: p.fg1,
    colorNeutralForeground2: p.fg2,
    colorNeutralForeground3: p.fg3,
    colorNeutralStroke1: p.stroke1,
    colorNeutralStroke2: p.stroke2,
    colorStrokeFocus2: p.brandStroke1,
    shadow4: p.shadow4,
    shadow8: p.shadow8,
    shadow16: p.shadow16,
    shadow28: p.shadow28,
  };
}

export const lightTheme: Theme = build(webLightTheme, {
  brandFg: "#2962ff",
  brandFg2: "#1f4ed8",
  brandLink: "#2962ff",
  brandBg: "#2962ff",
  brandBgHover: "#1f56e5",
  brandBgPressed: "#1948c7",
  brandBgSelected: "#1f56e5",
  brandSoft: "#edf3ff",
  brandSoftHover: "#e4edff",
  brandStroke1: "#2962ff",
  brandStroke2: "#b8caff",
  bg1: "#ffffff",
  bg2: "#f6f7f9",
  bg3: "#eef1f4",
  bg4: "#e4e8ed",
  fg1: "#131722",
  fg2: "#667085",
  fg3: "#98a2b3",
  stroke1: "#e1e5ea",
  stroke2: "#eceff3",
  shadow4: "0 1px 3px rgba(26, 48, 76, 0.06)",
  shadow8: "0 3px 10px rgba(26, 48, 76, 0.07)",
  shadow16: "0 8px 24px rgba(26, 48, 76, 0.09)",
  shadow28: "0 14px 36px rgba(26, 48, 76, 0.12)",
});

export const darkTheme: Theme = build(webDarkTheme, {
  brandFg: "#78aaf4",
  brandFg2: "#a9c8f7",
  brandLink: "#78aaf4",
  brandBg: "#2f6fcb",
  brandBgHover: "#3c7bd4",
  brandBgPressed: "#285fae",
  brandBgSelected: "#356fca",
  brandSoft: "#172941",
  brandSoftHover: "#1c3350",
  brandStroke1: "#5d92df",
  brandStroke2: "#31547d",
  bg1: "#1c2229",
  bg2: "#171c22",
  bg3: "#222931",
  bg4: "#2d3640",
  fg1: "#e8edf3",
  fg2: "#a2adba",
  fg3: "#758190",
  stroke1: "#353f4a",
  stroke2: "#2c3540",
  shadow4: "0 1px 3px rgba(0,0,0,.18)",
  shadow8: "0 3px 10px rgba(0,0,0,.24)",
  shadow16: "0 8px 24px rgba(0,0,0,.30)",
  shadow28: "0 14px 36px rgba(0,0,0,.38)",
});

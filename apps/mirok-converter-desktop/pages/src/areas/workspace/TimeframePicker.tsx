import { Button, Checkbox, Text, Tooltip } from "@fluentui/react-components";
import { Info16Regular } from "@fluentui/react-icons";
import { toggleTimeframe } from "./rules";
import { dialogTexts as t } from "./texts";
import { timeframes, type Timeframe } from "./types";

export interface TimeframePickerProps {
  label: string;
  explanation: string;
  value: Timeframe[];
  disabled?: boolean;
  onChange: (value: Timeframe[]) => void;
}

export function TimeframePicker({ label, explanation, value, disabled, onChange }: TimeframePickerProps) {
  return (
    <div className="timeframe-picker" role="group" aria-label={label}>
      <div className="timeframe-picker-head">
        <Text weight="semibold">{label}</Text>
        <Text size={200} className="mk-muted">
          {value.length > 0 ? t.selectedCount(value.length) : t.noneSelected}
        </Text>
        <Tooltip content={explanation} relationship="description">
          <Button size="small" appearance="subtle" icon={<Info16Regular />} aria-label={t.pickerInfo(label)} />
        </Tooltip>
      </div>
      <div className="timeframe-picker-boxes">
        {timeframes.map((tf) => (
          <Checkbox
            key={tf}
            label={tf}
            disabled={disabled}
            checked={value.includes(tf)}
            onChange={(_, d) => onChange(toggleTimeframe(value, tf, d.checked === true))}
          />
        ))}
      </div>
    </div>
  );
}

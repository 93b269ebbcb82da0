import { Badge } from "@fluentui/react-components";
import {
  CheckmarkCircle16Filled,
  Clock16Regular,
  ErrorCircle16Filled,
  PauseCircle16Regular,
  Play16Filled,
  RecordStop16Regular,
} from "@fluentui/react-icons";
import { jobStatusBadges, type BadgeIcon } from "./texts";
import type { JobStatus } from "./types";

const ICONS: Record<BadgeIcon, JSX.Element> = {
  clock: <Clock16Regular />,
  play: <Play16Filled />,
  check: <CheckmarkCircle16Filled />,
  error: <ErrorCircle16Filled />,
  stop: <RecordStop16Regular />,
  pause: <PauseCircle16Regular />,
};

// Tinted and small in the list, filled with its icon in the detail header.
export function StatusBadge({ status, filled = false }: { status: JobStatus; filled?: boolean }) {
  const badge = jobStatusBadges[status] ?? jobStatusBadges.queued;
  return (
    <Badge
      className={`job-status-badge status-${status}`}
      appearance={filled ? "filled" : "tint"}
      color={badge.role}
      size={filled ? "large" : "small"}
      icon={filled ? ICONS[badge.icon] : undefined}
    >
      {badge.label}
    </Badge>
  );
}
